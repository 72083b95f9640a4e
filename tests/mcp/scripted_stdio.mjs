// A scripted MCP server over standard streams, for the transport's edge cases.
//   node scripted_stdio.mjs [flag ...]
// Without flags it answers the handshake, lists the tools "echo" and "seen" (two pages: the
// first request must carry empty params, the second the cursor "page-2"), and answers
// "echo" with its message and "seen" with every line it has received. Flags change that:
//   banner            a log line on standard output before anything else
//   version=V         answer initialize with protocol version V ("none": leave it out,
//                     "null-result": answer with a null result)
//   reverse           hold the first "echo" until a second arrives, answer the second first;
//                     also sends a ping request, an answer nobody waits for and a repeat
//   die-on-call       on a tool call: standard error "dying now", exit status 3
//   stderr-exit       standard error "  fatal: bad config  " and exit before the handshake
//   ignore-eof        keep running after standard input ends
//   long-line         before each answer, one line of 10 MB
//   stderr-flood      write 20 MB to standard error at start
//   rpc-error         answer tool calls with error -32601 and a data member
//   pidfile=PATH      write the process id to PATH first
//   tools=A,B,...     list exactly these tools, on one page
//   nameless          report a server version without a server name
import { createInterface } from 'node:readline';
import { writeFileSync } from 'node:fs';

const flags = new Map(process.argv.slice(2).map((f) => {
  const at = f.indexOf('=');
  return at < 0 ? [f, true] : [f.slice(0, at), f.slice(at + 1)];
}));
if (flags.has('pidfile')) writeFileSync(flags.get('pidfile'), String(process.pid));
const out = (msg) => process.stdout.write(JSON.stringify(msg) + '\n');
const seen = [];
let held = null;

if (flags.has('stderr-exit')) {
  process.stderr.write('  fatal: bad config  \n', () => process.exit(2));
} else {
  if (flags.has('banner')) process.stdout.write('starting scripted server v1\n');
  if (flags.has('stderr-flood')) {
    const block = 'e'.repeat(1 << 20) + '\n';
    for (let i = 0; i < 20; i++) process.stderr.write(block);
  }
  const rl = createInterface({ input: process.stdin, crlfDelay: Infinity });
  rl.on('line', (line) => {
    seen.push(line);
    let msg;
    try { msg = JSON.parse(line); } catch { return; }
    if (msg.id === undefined) return;  // notifications
    handle(msg);
  });
  rl.on('close', () => {
    if (flags.has('ignore-eof')) setInterval(() => {}, 1000);
    else process.exit(0);
  });
}

function answer(msg, result) {
  if (flags.has('long-line')) process.stdout.write('x'.repeat(10 * 1024 * 1024) + '\n');
  out({ jsonrpc: '2.0', id: msg.id, result });
}

function handle(msg) {
  switch (msg.method) {
    case 'initialize': {
      const v = flags.get('version');
      if (v === 'null-result') return out({ jsonrpc: '2.0', id: msg.id, result: null });
      const result = { capabilities: { tools: {} }, serverInfo: flags.has('nameless') ? { version: '9.9' } : { name: 'scripted', version: '9.9' } };
      if (v !== 'none') result.protocolVersion = typeof v === 'string' ? v : '2025-06-18';
      return answer(msg, result);
    }
    case 'tools/list': {
      const p = JSON.stringify(msg.params);
      if (flags.has('tools')) return answer(msg, { tools: flags.get('tools').split(',').map((name) => ({ name })) });
      if (p === '{}') {
        return answer(msg, { tools: [{ name: 'echo', annotations: { readOnlyHint: true } }, { name: 'seen' }], nextCursor: 'page-2' });
      }
      if (p === '{"cursor":"page-2"}') return answer(msg, { tools: [{ name: 'third', inputSchema: { type: 'object' } }] });
      return out({ jsonrpc: '2.0', id: msg.id, error: { code: -32602, message: 'bad params ' + p } });
    }
    case 'tools/call': {
      if (flags.has('die-on-call')) {
        process.stderr.write('dying now\n', () => process.exit(3));
        return;
      }
      if (flags.has('rpc-error')) {
        return out({ jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'no such tool', data: { hint: 'x' } } });
      }
      const name = msg.params.name;
      if (name === 'seen') return answer(msg, { content: [{ type: 'text', text: JSON.stringify(seen) }] });
      const text = msg.params.arguments?.message ?? '';
      if (flags.has('reverse')) {
        if (!held) { held = { msg, text }; return; }
        out({ jsonrpc: '2.0', id: 99, method: 'ping' });
        out({ jsonrpc: '2.0', id: 12345, result: { content: [] } });
        answer(msg, { content: [{ type: 'text', text }] });
        answer(held.msg, { content: [{ type: 'text', text: held.text }] });
        out({ jsonrpc: '2.0', id: held.msg.id, result: { content: [{ type: 'text', text: 'again' }] } });
        held = null;
        return;
      }
      return answer(msg, { content: [{ type: 'text', text }] });
    }
    default:
      return out({ jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'Method not found' } });
  }
}
