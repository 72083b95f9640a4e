// The SDK's own client doing what the C++ benchmark does, for comparison in the same run.
//   node sdk_client_bench.mjs stdio N -- COMMAND ARGS...
//   node sdk_client_bench.mjs http N URL
// Calls "echo" N times one after the other (after 20 warm-up calls) and prints
// {"calls":N,"us_per_call":X}.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [mode, countText, ...rest] = process.argv.slice(2);
const count = Number(countText);
const transport = mode === 'stdio'
  ? new StdioClientTransport({ command: rest[1], args: rest.slice(2), stderr: 'ignore' })
  : new StreamableHTTPClientTransport(new URL(rest[0]));
const client = new Client({ name: 'sdk-bench', version: '1.0' });
await client.connect(transport);
const call = () => client.callTool({ name: 'echo', arguments: { message: 'benchmark' } });
for (let i = 0; i < 20; i++) await call();
const start = process.hrtime.bigint();
for (let i = 0; i < count; i++) await call();
const elapsed = Number(process.hrtime.bigint() - start) / 1000;
process.stdout.write(JSON.stringify({ calls: count, us_per_call: elapsed / count }) + '\n');
await client.close();
process.exit(0);
