/*
 * Process entry for the inkord signer; argv becomes a span of argc pointers, and the signer's
 * result is the exit code.
 */
#include <cstddef>

#include "inkord/entry.h"

int main(int argc, char** argv) {
  return zorvat::inkord::main({argv, static_cast<std::size_t>(argc)});
}
