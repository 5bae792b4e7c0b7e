'use strict';
// An independent sealer and opener of pairing envelopes, written from the
// envelope rules with Node's own crypto, to cross-check the C++ code both ways.
//   node koppeln_gegenprobe.js versiegle <code> <nonce-hex|-> <json-hex>
//     prints the envelope as hex; the JSON text may have any layout, the
//     payload is its compact form (JSON.stringify)
//   node koppeln_gegenprobe.js oeffne <code> <umschlag-hex>
//     prints the payload re-serialised compactly, as hex of its UTF-8 bytes
const crypto = require('crypto');

const SALZ = Buffer.from('tarnello-koppeln', 'ascii');
const AAD = Buffer.from('TLK1', 'ascii');

function schluessel(code) {
  if (!/^[0-9a-fA-F]{32}$/.test(code)) throw new Error('Code');
  return crypto.createHash('sha256').update(Buffer.concat([SALZ, Buffer.from(code, 'hex')])).digest();
}

const [befehl, code, a, b] = process.argv.slice(2);
if (befehl === 'versiegle') {
  const text = JSON.stringify(JSON.parse(Buffer.from(b, 'hex').toString('utf8')));
  const nonce = a === '-' ? crypto.randomBytes(12) : Buffer.from(a, 'hex');
  const c = crypto.createCipheriv('aes-256-gcm', schluessel(code), nonce, { authTagLength: 16 });
  c.setAAD(AAD);
  const geheim = Buffer.concat([c.update(Buffer.from(text, 'utf8')), c.final()]);
  process.stdout.write(Buffer.concat([nonce, geheim, c.getAuthTag()]).toString('hex'));
} else if (befehl === 'oeffne') {
  const r = Buffer.from(a, 'hex');
  const d = crypto.createDecipheriv('aes-256-gcm', schluessel(code), r.subarray(0, 12), { authTagLength: 16 });
  d.setAAD(AAD);
  d.setAuthTag(r.subarray(r.length - 16));
  const klar = Buffer.concat([d.update(r.subarray(12, r.length - 16)), d.final()]);
  const text = new TextDecoder('utf-8', { fatal: true }).decode(klar);
  process.stdout.write(Buffer.from(JSON.stringify(JSON.parse(text)), 'utf8').toString('hex'));
} else {
  process.exit(2);
}
