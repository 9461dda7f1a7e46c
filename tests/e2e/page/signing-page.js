// A signing service's page as the helper meets it: it asks the helper for its version and the
// token's certificates, has a document's SHA-256 digest signed with the listed certificate, and
// checks the signature with the browser's own WebCrypto against that certificate's public key.
// The test reads each run's outcome through the browser's debugging protocol.
(function () {
  'use strict';

  const HELPER_URL = 'wss://127.0.0.1:8765';
  const DOCUMENT_TEXT = 'Zorvat uçtan uca deneme belgesi: şu sözleşme imzalanıyor.';

  // Opens a connection; resolves once it is open, or with the close code when it never opens.
  function open() {
    return new Promise(function (resolve) {
      const socket = new WebSocket(HELPER_URL);
      socket.addEventListener('open', function () {
        resolve({ socket: socket });
      });
      socket.addEventListener('close', function (event) {
        resolve({ closeCode: event.code });
      });
    });
  }

  // One request, one reply: the helper answers a connection's messages strictly in order.
  function request(socket, message) {
    return new Promise(function (resolve, reject) {
      function onMessage(event) {
        socket.removeEventListener('message', onMessage);
        socket.removeEventListener('close', onClose);
        resolve(JSON.parse(event.data));
      }
      function onClose(event) {
        socket.removeEventListener('message', onMessage);
        reject(new Error('connection closed (' + event.code + ') while waiting for "' + message.action + '"'));
      }
      socket.addEventListener('message', onMessage);
      socket.addEventListener('close', onClose);
      socket.send(JSON.stringify(message));
    });
  }

  function base64ToBytes(text) {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) {
      bytes[i] = binary.charCodeAt(i);
    }
    return bytes;
  }

  function bytesToBase64(bytes) {
    let binary = '';
    for (const byte of bytes) {
      binary += String.fromCharCode(byte);
    }
    return btoa(binary);
  }

  // One DER element at `offset`: where its contents start and where it ends. Lengths up to four
  // bytes are all a certificate needs.
  function derElement(bytes, offset) {
    let length = bytes[offset + 1];
    let start = offset + 2;
    if (length & 0x80) {
      const count = length & 0x7f;
      length = 0;
      for (let i = 0; i < count; i++) {
        length = length * 256 + bytes[start + i];
      }
      start += count;
    }
    return { tag: bytes[offset], start: start, end: start + length };
  }

  // Certificate ::= SEQUENCE { tbsCertificate TBSCertificate, ... }
  // TBSCertificate ::= SEQUENCE { [0] version OPTIONAL, serialNumber, signature, issuer, validity,
  //                               subject, subjectPublicKeyInfo, ... }
  // The whole element, header included, is what WebCrypto takes as 'spki'.
  function subjectPublicKeyInfo(der) {
    const certificate = derElement(der, 0);
    const tbs = derElement(der, certificate.start);
    let offset = tbs.start;
    if (der[offset] === 0xa0) {
      offset = derElement(der, offset).end;
    }
    for (let skipped = 0; skipped < 5; skipped++) {
      offset = derElement(der, offset).end;
    }
    return der.slice(offset, derElement(der, offset).end);
  }

  async function verify(certificateDer, signature, documentBytes) {
    const spki = subjectPublicKeyInfo(certificateDer);
    const algorithm = { name: 'RSASSA-PKCS1-v1_5', hash: 'SHA-256' };
    const key = await crypto.subtle.importKey('spki', spki, algorithm, false, ['verify']);
    return crypto.subtle.verify(algorithm, key, signature, documentBytes);
  }

  // ping, list-certs, sign with the first listed certificate, then the signature's check.
  async function signDocument(progress) {
    progress.step = 'connect';
    const opened = await open();
    if (!opened.socket) {
      progress.step = 'connect, closed with ' + opened.closeCode;
      return { connected: false, closeCode: opened.closeCode };
    }
    const socket = opened.socket;
    try {
      progress.step = 'ping';
      const ping = await request(socket, { action: 'ping', id: 'ping-1' });
      progress.step = 'list-certs';
      const listing = await request(socket, { action: 'list-certs', id: 'list-1' });
      const outcome = { connected: true, ping: ping, listing: listing };
      if (!listing.ok || listing.certs.length === 0) {
        return outcome;
      }
      const chosen = listing.certs[0];
      const documentBytes = new TextEncoder().encode(DOCUMENT_TEXT);
      const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', documentBytes));
      progress.step = 'sign';
      outcome.sign = await request(socket, {
        action: 'sign',
        id: 'sign-1',
        data: bytesToBase64(digest),
        cert_thumbprint: chosen.thumbprint,
      });
      if (outcome.sign.ok) {
        progress.step = 'verify';
        outcome.verified = await verify(base64ToBytes(chosen.der), base64ToBytes(outcome.sign.signature), documentBytes);
      }
      return outcome;
    } finally {
      socket.close();
    }
  }

  window.zorvatE2e = {
    progress: { step: 'idle' },
    // Starts one run; `done` settles with its outcome, `progress.step` tells where a run hangs.
    start: function () {
      const progress = { step: 'start' };
      this.progress = progress;
      this.done = signDocument(progress).catch(function (error) {
        return { failure: String(error), step: progress.step };
      });
      return true;
    },
    connectOnly: async function () {
      const opened = await open();
      if (opened.socket) {
        opened.socket.close();
        return { connected: true };
      }
      return { connected: false, closeCode: opened.closeCode };
    },
  };
})();
