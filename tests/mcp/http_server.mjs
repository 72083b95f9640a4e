// A small MCP server over HTTP on the SDK, for the plug-in tests and benchmarks.
//   node http_server.mjs stateless|stateful [--token T]
// "stateless": a fresh server per request, answers as JSON documents, no session.
// "stateful": one session per initialize ("Mcp-Session-Id"), answers as server-sent events,
// and requests without a known session are refused as the SDK does.
// Prints "PORT <n>" once it listens on 127.0.0.1.
import { createServer } from 'node:http';
import { randomUUID } from 'node:crypto';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { z } from 'zod';

const mode = process.argv[2] ?? 'stateless';
const tokenAt = process.argv.indexOf('--token');
const token = tokenAt > 0 ? process.argv[tokenAt + 1] : '';
const tinyPng =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

function makeServer() {
  const server = new McpServer({ name: 'quillo-test-http', version: '0.1.0' }, { capabilities: { logging: {} } });
  server.registerTool(
    'echo',
    { description: 'Echoes the message', inputSchema: { message: z.string() }, annotations: { readOnlyHint: true } },
    async ({ message }, extra) => {
      // Another message on the same stream before the answer.
      await extra.sendNotification({ method: 'notifications/message', params: { level: 'info', data: 'echoing' } });
      return { content: [{ type: 'text', text: `Echo: ${message}` }] };
    },
  );
  server.registerTool('add', { description: 'Adds two numbers', inputSchema: { a: z.number(), b: z.number() } },
    async ({ a, b }) => ({ content: [{ type: 'text', text: String(a + b) }] }));
  server.registerTool('tiny-image', { description: 'A 1x1 picture' },
    async () => ({ content: [{ type: 'text', text: 'a picture' }, { type: 'image', data: tinyPng, mimeType: 'image/png' }] }));
  server.registerTool('fail', { description: 'Always fails' },
    async () => ({ isError: true, content: [{ type: 'text', text: 'boom' }] }));
  return server;
}

async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const text = Buffer.concat(chunks).toString('utf8');
  return text ? JSON.parse(text) : undefined;
}

const sessions = new Map();

const http = createServer(async (req, res) => {
  try {
    if (token && req.headers.authorization !== `Bearer ${token}`) {
      res.writeHead(401).end('unauthorized');
      return;
    }
    const body = req.method === 'POST' ? await readBody(req) : undefined;
    if (mode === 'stateless') {
      const server = makeServer();
      const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
      res.on('close', () => { transport.close(); server.close(); });
      await server.connect(transport);
      await transport.handleRequest(req, res, body);
      return;
    }
    const sid = req.headers['mcp-session-id'];
    let transport = sid ? sessions.get(sid) : undefined;
    if (!transport && body && body.method === 'initialize') {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id) => sessions.set(id, transport),
      });
      await makeServer().connect(transport);
    }
    if (!transport) {
      res.writeHead(400, { 'content-type': 'application/json' })
        .end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32000, message: 'Bad Request: No valid session ID provided' }, id: null }));
      return;
    }
    await transport.handleRequest(req, res, body);
  } catch (e) {
    if (!res.headersSent) res.writeHead(500).end(String(e));
  }
});

http.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${http.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
