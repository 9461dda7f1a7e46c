/*
 * Writes a Response as one JSON object through chained JsonWriter calls. The payload's key and
 * value depend on which alternative the payload variant holds.
 */
#include "server/reply_writer.h"

#include "util/json_writer.h"
#include "util/overloaded.h"

namespace zorvat {
namespace {

// The six members go out in this fixed order, each one passed to string() as it stands.
void write_certificate(JsonWriter& json, const CertificateInfo& cert) {
  json.begin_object()
      .key("thumbprint").string(cert.thumbprint)
      .key("subject").string(cert.subject)
      .key("issuer").string(cert.issuer)
      .key("valid_from").string(cert.valid_from)
      .key("valid_to").string(cert.valid_to)
      .key("der").string(cert.der)
      .end_object();
}

}  // namespace

std::expected<std::string, std::string> write_reply(const Response& response) {
  JsonWriter json;
  // id and ok open every reply, so the members always come in the order id, ok, payload key,
  // error.
  json.begin_object().key("id").string(response.id).key("ok").boolean(response.ok);
  std::visit(Overloaded{
                 [&](const payload::Version& p) { json.key("version").string(p.version); },
                 [&](const payload::Certs& p) {
                   json.key("certs").begin_array();
                   for (const CertificateInfo& cert : p.certs) {
                     write_certificate(json, cert);
                   }
                   json.end_array();
                 },
                 [&](const payload::Signature& p) { json.key("signature").string(p.signature); },
                 [](const payload::Empty&) {},
             },
             response.payload);
  // The error member follows the payload and is written only when the Response holds one.
  if (response.error) {
    json.key("error").string(*response.error);
  }
  json.end_object();
  // finish() on the moved writer gives either the text or the writer's error, and that result is
  // returned as it is.
  return std::move(json).finish();
}

}  // namespace zorvat
