#!/usr/bin/env node
// Asks a running signature-service for both of its answers and proves them the way an EVM
// contract would: a small verifier contract, deployed into a local EVM (@ethereumjs/evm), checks
// the BLS signature with the pairing precompile (0x08) and the aggregate key's merkle proof with
// the SHA-256 precompile (0x02). Only H(m), the hash of the message to G1, is computed here.
//
//   node verify-on-chain.mjs [SERVICE_URL] [--node NODE_URL] [--account BASE58] [--type TYPE]
//
// SERVICE_URL (default $SIGNATURE_SERVICE_URL or http://localhost:8080): the service.
// --node (default $KORVAX_RPC_URL, optional): the network's configured node; when given, the
//   intent's merkle proof must also lead to the root that node reports for the proof's epoch.
// --account (default $REQUEST_PDA): the 32-byte account, Base58. --type (default $REQUEST_TYPE
//   or Swap): Swap, Withdrawal or RequestInvalidation.
// Exit status: 0 when every check passes, 1 when one fails, 2 on bad arguments.
import { createHash } from 'node:crypto';
import { parseArgs } from 'node:util';

import { createEVM } from '@ethereumjs/evm';
import { createAddressFromString } from '@ethereumjs/util';

// ---- BN254 (EIP-196/197) ---------------------------------------------------------------------

const P = 0x30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47n;  // base field
// The G2 generator with y negated, in the precompile's word order x.c1, x.c0, y.c1, y.c0.
const NEG_G2 = [
  0x198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2n,
  0x1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6edn,
  P - 0x090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975bn,
  P - 0x12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daan,
];

const sha256 = (...parts) => createHash('sha256').update(Buffer.concat(parts)).digest();
const word = (v) => Buffer.from(v.toString(16).padStart(64, '0'), 'hex');  // 32 bytes, big-endian
const toBig = (bytes) => BigInt('0x' + (Buffer.from(bytes).toString('hex') || '0'));
const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n); return b; };
const u64 = (n) => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; };

function powMod(base, exp, mod) {
  let result = 1n;
  base %= mod;
  for (; exp > 0n; exp >>= 1n, base = (base * base) % mod) if (exp & 1n) result = (result * base) % mod;
  return result;
}

// Hash to G1, try and increment: x = SHA-256(tag || m || c) mod p for c = 0, 1, …; the first x
// with x³ + 3 a square gives (x, the lesser root y). p ≡ 3 (mod 4): √a = a^((p+1)/4).
function hashToG1(message) {
  const tag = Buffer.from('KORVAX-DEVNET:BN254G1:SHA256-TAI:V1', 'ascii');
  for (let c = 0; c < 1024; c++) {  // each try succeeds with odds about 1/2
    const x = toBig(sha256(tag, message, u32(c))) % P;
    const rhs = (x * x * x + 3n) % P;
    let y = powMod(rhs, (P + 1n) / 4n, P);
    if ((y * y) % P !== rhs) continue;
    if (y > P - y) y = P - y;
    return Buffer.concat([word(x), word(y)]);
  }
  throw new Error('hash to G1 found no point');
}

// The messages the signer nodes sign.
const METHOD = { Swap: 'signCrossChainSwap', Withdrawal: 'signCrossChainWithdrawal', RequestInvalidation: 'signCrossChainInvalidation' };
const intentMessage = (type, account) => Buffer.concat([Buffer.from(METHOD[type], 'ascii'), Buffer.from([0]), account]);
const rootMessage = (epoch, root) => Buffer.concat([Buffer.from('getBlsMerkleRootSignatures', 'ascii'), Buffer.from([0]), u64(epoch), root]);

// ---- Base58 ----------------------------------------------------------------------------------

const ALPHABET = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';
function base58(text, length, what) {
  if (typeof text !== 'string') throw new Error(`${what}: missing`);
  let n = 0n;
  for (const ch of text) {
    const d = ALPHABET.indexOf(ch);
    if (d < 0) throw new Error(`${what}: not Base58`);
    n = n * 58n + BigInt(d);
  }
  const hex = n === 0n ? '' : n.toString(16);
  const body = Buffer.from(hex.padStart(hex.length + (hex.length % 2), '0'), 'hex');
  const out = Buffer.concat([Buffer.alloc(text.match(/^1*/)[0].length), body]);
  if (out.length !== length) throw new Error(`${what}: ${out.length} bytes, expected ${length}`);
  return out;
}
function base58Encode(bytes) {
  let n = toBig(bytes);
  let out = '';
  for (; n > 0n; n /= 58n) out = ALPHABET[Number(n % 58n)] + out;
  for (const b of bytes) { if (b !== 0) break; out = '1' + out; }
  return out;
}

// ---- the verifier contract -------------------------------------------------------------------
//
// Calldata, 32-byte words:
//   0x000 sig.x   0x020 sig.y               the aggregated signature, G1 (evm_expanded_signature)
//   0x040 H.x     0x060 H.y                 H(m), G1
//   0x080 x.c1    0x0a0 x.c0  0x0c0 y.c1  0x0e0 y.c0   the aggregated key, G2 (evm_expanded_pubkey)
//   0x100 root    0x120 leaf index          0x140 … the proof's siblings, leaves up
// Returns two words: pairing ok (1/0), merkle proof ok (1/0).
//   pairing: e(sig, −G2) · e(H(m), key) = 1, through STATICCALL to 0x08;
//   merkle:  leaf = SHA-256(0x00 || compressed key), node = SHA-256(0x01 || left || right),
//            through STATICCALL to 0x02; the compressed key (64 bytes) is derived here from the
//            G2 words: x.c1 with 0x80 in its top byte when y is the greater root, then x.c0.
// Memory: 0x000-0x17f pairing input, 0x180 its output, 0x200-0x240 SHA-256 input (tag byte and
// two words), 0x280 the running hash, 0x2c0 the index bits left, 0x2e0 the next sibling's
// calldata offset, 0x300-0x33f the answer, 0x3e0 scratch.
const cd = (offset) => ['calldataload', offset];
const VERIFIER = [
  ['jumpi', '@fail', ['lt', ['calldatasize'], 0x140]],
  // pairing input: sig, −G2, H(m), key
  ['calldatacopy', 0x000, 0x000, 0x40],
  ['mstore', 0x040, NEG_G2[0]], ['mstore', 0x060, NEG_G2[1]], ['mstore', 0x080, NEG_G2[2]], ['mstore', 0x0a0, NEG_G2[3]],
  ['calldatacopy', 0x0c0, 0x040, 0xc0],
  // a call that fails (a point off the curve or outside the subgroup) counts as "not verified"
  ['mstore', 0x300, ['staticcall', ['gas'], 0x08, 0x000, 0x180, 0x180, 0x20]],
  ['mstore', 0x300, ['and', ['mload', 0x300], ['eq', ['mload', 0x180], 1]]],
  // greater-root flag: y.c1 > p − y.c1, or y.c0 > p − y.c0 when y.c1 = 0
  ['mstore', 0x3e0, ['add', cd(0x0c0), ['mul', ['iszero', cd(0x0c0)], cd(0x0e0)]]],
  ['mstore8', 0x200, 0x00],
  ['mstore', 0x201, ['or', cd(0x080), ['shl', 255, ['gt', ['mload', 0x3e0], ['sub', P, ['mload', 0x3e0]]]]]],
  ['mstore', 0x221, cd(0x0a0)],
  ['jumpi', '@fail', ['iszero', ['staticcall', ['gas'], 0x02, 0x200, 0x41, 0x280, 0x20]]],
  ['mstore', 0x2c0, cd(0x120)],
  ['mstore', 0x2e0, 0x140],
  'loop:',
  ['jumpi', '@done', ['iszero', ['lt', ['mload', 0x2e0], ['calldatasize']]]],
  // d = (h ^ sibling) · bit; left = h ^ d, right = sibling ^ d (bit 1: the sibling goes left)
  ['mstore', 0x3e0, ['mul', ['xor', ['mload', 0x280], cd(['mload', 0x2e0])], ['and', ['mload', 0x2c0], 1]]],
  ['mstore8', 0x200, 0x01],
  ['mstore', 0x201, ['xor', ['mload', 0x280], ['mload', 0x3e0]]],
  ['mstore', 0x221, ['xor', cd(['mload', 0x2e0]), ['mload', 0x3e0]]],
  ['jumpi', '@fail', ['iszero', ['staticcall', ['gas'], 0x02, 0x200, 0x41, 0x280, 0x20]]],
  ['mstore', 0x2c0, ['shr', 1, ['mload', 0x2c0]]],
  ['mstore', 0x2e0, ['add', ['mload', 0x2e0], 0x20]],
  ['jump', '@loop'],
  'done:',
  // the root reached, no index bits left over, whole siblings only
  ['mstore', 0x320, ['and', ['and', ['eq', ['mload', 0x280], cd(0x100)], ['iszero', ['mload', 0x2c0]]],
    ['iszero', ['mod', ['sub', ['calldatasize'], 0x140], 0x20]]]],
  ['return', 0x300, 0x40],
  'fail:',
  ['revert', 0, 0],
];

// A tiny assembler: [op, args…] pushes its arguments last first and then emits op, as the
// EVM's stack order wants (so arguments are evaluated right to left: a call's side effects
// belong in a statement of their own); numbers become PUSHn, '@name' the position of 'name:'.
const OPCODES = {
  add: 0x01, mul: 0x02, sub: 0x03, mod: 0x06, lt: 0x10, gt: 0x11, eq: 0x14, iszero: 0x15, and: 0x16,
  or: 0x17, xor: 0x18, shl: 0x1b, shr: 0x1c, calldataload: 0x35, calldatasize: 0x36,
  calldatacopy: 0x37, codecopy: 0x39, mload: 0x51, mstore: 0x52, mstore8: 0x53, jump: 0x56,
  jumpi: 0x57, gas: 0x5a, jumpdest: 0x5b, return: 0xf3, staticcall: 0xfa, revert: 0xfd,
};
function assemble(program) {
  let labels = {};
  for (let pass = 0; pass < 2; pass++) {  // pass 0 finds the labels; a label is always PUSH2
    const out = [];
    const found = {};
    const emit = (item) => {
      if (typeof item === 'string' && item.startsWith('@')) {
        const at = labels[item.slice(1)] ?? 0;
        out.push(0x61, at >> 8, at & 0xff);
      } else if (typeof item === 'number' || typeof item === 'bigint') {
        let hex = BigInt(item).toString(16);
        if (hex.length % 2) hex = '0' + hex;
        out.push(0x5f + hex.length / 2, ...Buffer.from(hex, 'hex'));  // PUSH1..PUSH32
      } else {
        const [op, ...args] = item;
        for (const arg of args.reverse()) emit(arg);
        out.push(OPCODES[op]);
      }
    };
    for (const item of program) {
      if (typeof item === 'string') {
        found[item.slice(0, -1)] = out.length;
        out.push(OPCODES.jumpdest);
      } else emit(item);
    }
    if (pass === 1) return Uint8Array.from(out);
    labels = found;
  }
}

// Creation code: copies the runtime code after itself to memory and returns it.
function creationCode(runtime) {
  let init = [];
  for (let i = 0; i < 2; i++)  // the second pass knows the prefix's own length
    init = assemble([['codecopy', 0, init.length, runtime.length], ['return', 0, runtime.length]]);
  return Uint8Array.from([...init, ...runtime]);
}

// ---- the service's answers -------------------------------------------------------------------

async function getJson(url, init) {
  const res = await fetch(url, { ...init, signal: AbortSignal.timeout(60_000) });
  const text = await res.text();
  if (res.status !== 200) throw new Error(`${url.split('?')[0]} answered ${res.status}: ${text.slice(0, 300)}`);
  return JSON.parse(text);
}

// The configured node's merkle root for an epoch (JSON-RPC getBlsMerkleRootSignatures).
async function nodeRoot(node, epoch) {
  const body = await getJson(node, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'getBlsMerkleRootSignatures', params: [String(epoch)] }),
  });
  if (body.error) throw new Error(`node: ${JSON.stringify(body.error)}`);
  return base58(body.result.value.merkle_root, 32, 'node merkle_root');
}

// The compressed forms the EVM forms must match: G1 x (+0x80 when y > p − y); G2 x.c1 (+0x80
// when y is the greater root, c1 first), x.c0.
function compressG1(evm) {
  const out = Buffer.from(evm.subarray(0, 32));
  const y = toBig(evm.subarray(32));
  if (y > P - y) out[0] |= 0x80;
  return out;
}
function compressG2(evm) {
  const out = Buffer.from(evm.subarray(0, 64));
  const [y1, y0] = [toBig(evm.subarray(64, 96)), toBig(evm.subarray(96))];
  const y = y1 !== 0n ? y1 : y0;
  if (y > P - y) out[0] |= 0x80;
  return out;
}

const HEX = (b) => '0x' + Buffer.from(b).toString('hex');
const short = (s) => (s.length > 16 ? `${s.slice(0, 8)}…${s.slice(-6)}` : s);

// Verifies one answer in the EVM; prints a verdict line per check, returns true when all pass.
async function verify(evm, contract, title, { signature, pubkey, compressedSignature, compressedPubkey, message, root, leafIndex, proof }) {
  console.log(title);
  const line = (ok, what) => { console.log(`  ${ok ? 'ok    ' : 'FAILED'}  ${what}`); return ok; };
  const sig = base58(signature, 64, 'evm_expanded_signature');
  const key = base58(pubkey, 128, 'evm_expanded_pubkey');
  const calldata = Buffer.concat([sig, hashToG1(message), key, root, word(BigInt(leafIndex)), ...proof]);
  const res = await evm.runCall({ caller: CALLER, to: contract, data: calldata, gasLimit: 5_000_000n });
  if (res.execResult.exceptionError) return line(false, `verifier call reverted: ${res.execResult.exceptionError.error}`);
  const out = res.execResult.returnValue;
  const gas = res.execResult.executionGasUsed;
  let ok = line(toBig(out.subarray(0, 32)) === 1n, `pairing e(sig, -G2)·e(H(m), key) = 1 at 0x08 (message ${message.length} bytes)`);
  ok = line(toBig(out.subarray(32, 64)) === 1n, `merkle proof of the key to root ${short(base58Encode(root))} at 0x02 (leaf ${leafIndex}, ${proof.length} siblings)`) && ok;
  ok = line(compressG1(sig).equals(base58(compressedSignature, 32, 'aggregated_signature')) &&
            compressG2(key).equals(base58(compressedPubkey, 64, 'aggregated_pubkey')),
            'EVM forms are the points of aggregated_signature and aggregated_pubkey') && ok;
  console.log(`  gas     ${gas} for the whole verifier call`);
  return ok;
}

const CALLER = createAddressFromString('0x00000000000000000000000000000000000c0ffe');

async function main() {
  let args;
  try {
    args = parseArgs({
      allowPositionals: true,
      options: { node: { type: 'string' }, account: { type: 'string' }, type: { type: 'string' }, help: { type: 'boolean', short: 'h' } },
    });
  } catch (e) {
    console.error(e.message);
    return 2;
  }
  const service = (args.positionals[0] ?? process.env.SIGNATURE_SERVICE_URL ?? 'http://localhost:8080').replace(/\/+$/, '');
  const node = args.values.node ?? process.env.KORVAX_RPC_URL ?? '';
  const accountText = args.values.account ?? process.env.REQUEST_PDA ?? 'HftZ8p5CfDAnT6UYwdsps6TJv3w5oyJ5b5QNMr1z39Z1';
  const type = args.values.type ?? process.env.REQUEST_TYPE ?? 'Swap';
  if (args.values.help || args.positionals.length > 1 || !METHOD[type]) {
    console.error('usage: node verify-on-chain.mjs [SERVICE_URL] [--node NODE_URL] [--account BASE58] [--type Swap|Withdrawal|RequestInvalidation]');
    return 2;
  }
  const account = base58(accountText, 32, 'account');

  const evm = await createEVM();
  // As in a transaction (EIP-2929), the precompiles are warm from the start: 100 gas a call.
  for (const precompile of evm.precompiles.keys()) evm.journal.addAlwaysWarmAddress(precompile);
  const deployed = await evm.runCall({ caller: CALLER, data: creationCode(assemble(VERIFIER)), gasLimit: 1_000_000n });
  if (deployed.execResult.exceptionError) throw new Error(`deployment failed: ${deployed.execResult.exceptionError.error}`);
  const contract = deployed.createdAddress;
  console.log(`verifier contract at ${contract} (${deployed.execResult.returnValue.length} bytes of code)`);

  let ok = true;
  // The root update: the signature over (epoch, root) and the key's proof into that root.
  const r = await getJson(`${service}/merkle-root-update-signature`);
  const root = base58(r.bls_merkle_root, 32, 'bls_merkle_root');
  ok = await verify(evm, contract, `merkle-root-update-signature: epoch ${r.latest_korvax_epoch}, root ${short(r.bls_merkle_root)}`, {
    signature: r.evm_expanded_signature,
    pubkey: r.evm_expanded_pubkey,
    compressedSignature: r.aggregated_signature,
    compressedPubkey: r.aggregated_pubkey,
    message: rootMessage(r.latest_korvax_epoch, root),
    root,
    leafIndex: r.leaf_index,
    proof: r.merkle_proof_hashes.map((h, i) => base58(h, 32, `merkle_proof_hashes[${i}]`)),
  }) && ok;

  // The intent: the signature over (method, account) and the key's proof into the root above
  // (the root the chain would hold), or into the node's root of the proof's epoch when asked.
  const a = await getJson(`${service}/intent-signature?request_pda=${encodeURIComponent(accountText)}&request_type=${type}`);
  const proof = a.merkle_proof;
  let intentRoot = root;
  if (proof && node) intentRoot = await nodeRoot(node, proof.epoch);
  ok = await verify(evm, contract, `intent-signature: ${type} for ${short(accountText)}, epoch ${a.current_epoch}`, {
    signature: a.evm_expanded_signature,
    pubkey: a.evm_expanded_pubkey,
    compressedSignature: a.aggregated_signature,
    compressedPubkey: a.aggregated_pubkey,
    message: intentMessage(type, account),
    root: intentRoot,
    leafIndex: proof?.leaf_index ?? 0,
    proof: (proof?.proof_hashes ?? []).map((h, i) => base58(h, 32, `proof_hashes[${i}]`)),
  }) && ok;
  if (!proof) {
    console.log('  FAILED  the answer carries no merkle proof');
    ok = false;
  }
  if (node && !intentRoot.equals(root))
    console.log(`  note    the node's root for epoch ${proof.epoch} differs from the root-update answer's`);

  console.log(ok ? 'VERIFIED: both answers pass the on-chain checks' : 'NOT VERIFIED');
  return ok ? 0 : 1;
}

main().then((code) => { process.exitCode = code; }, (e) => {
  console.error(`error: ${e.message}`);
  process.exitCode = 1;
});
