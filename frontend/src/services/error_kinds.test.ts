// The back end's own texts, as its failures against the test servers (sshd, PostgreSQL,
// MariaDB, ClickHouse, Redis, SQLite, Docker, a model endpoint) and its error-making code
// give them, and the kind each is shown as.
import { describe, expect, it } from "vitest";
import { en, zh } from "../i18n/tables";
import { classifyError, type ErrorKind } from "./error_kinds";

const cases: Array<[string, ErrorKind | null, Record<string, string>?]> = [
  // SSH
  ["ssh: unable to authenticate: permission denied (password)", "authRefused"],
  // Servers as users run them: a second factor, one session per connection, no SFTP, no shell
  ["ssh: unable to authenticate: the server asks for more than a password", "moreThanPassword"],
  ["the server refused another channel on this connection: open session: Channel opening failure: channel 1 error (1) open failed", "channelRefused"],
  ["this server offers no SFTP: start subsystem: Channel request subsystem failed", "noSftp"],
  ["this server offers no SFTP: sftp: connection lost: channel is closed", "noSftp"],
  ["the server offers no shell", "noShell"],
  ["ssh: unable to authenticate: permission denied (publickey)", "authRefused"],
  ["ssh: authenticate: Access denied for 'none'. Authentication that can continue: publickey", "authRefused"],
  ["dial tcp 127.0.0.1:1: connect: connection refused", "connRefused"],
  ["dial tcp no-such-host.invalid:22: lookup no-such-host.invalid: Name or service not known", "unknownHost"],
  ["ssh: handshake with 127.0.0.1:43345: i/o timeout", "timeout"],
  ["dial tcp 10.255.255.1:22: i/o timeout", "timeout"],
  ["dial tcp 10.0.0.9:22: connect: no route to host", "unreachable"],
  ["parse private key: invalid or unsupported key format", "privateKey"],
  ["parse private key: this private key is passphrase protected", "privateKey"],
  ["dial: host key mismatch for 127.0.0.1:2222: expected SHA256:abc+/D, got SHA256:xyz9 (accept to continue)", "hostKeyMismatch"],
  ["host key mismatch; connection refused until the user accepts the new key", "hostKeyMismatch"],
  ["host key not found in known_hosts (strict mode rejects unknown hosts): 192.0.2.10:22 SHA256:abc", "hostKeyUnknown"],
  ["revoked host key refused", "hostKeyRevoked"],
  ["ssh: server sent no usable host key", "hostKeyUnknown"],
  ["connection lost: ssh: Socket error: disconnected", "connectionLost"],
  ["sftp: connection lost: the server stopped answering keep-alives", "connectionLost"],
  ["connection to the back end lost", "linkLost"],
  ["the server is not taking input (196608 of 262144 bytes sent)", "inputNotTaken"],
  ["transfer cancelled", "transferCancelled"],
  // SFTP
  ["opendir /no/such/dir: No such file", "notFound"],
  ["stat /no/such/file: No such file", "notFound"],
  ["opendir /root: Permission denied", "permissionDenied"],
  ["open /etc/x-quillo: Permission denied", "permissionDenied"],
  ["posix-rename /tmp/no-such-quillo: No such file", "notFound"],
  // Model endpoints: the settings test, model detection and the assistant's chat
  ["call api: http: Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server", "modelUnreachable"],
  ["llm: call api: http: Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server", "modelUnreachable"],
  ["call api: http: Could not resolve host: no-such-host.invalid", "modelUnreachable"],
  ["llm: call api: http: timeout awaiting response headers", "modelTimeout"],
  ['api error 401: {"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}}', "modelAuth"],
  ['llm: api error 429: {"error":{"message":"Rate limit reached"}}', "modelRateLimit"],
  ["api error 500: upstream exploded", "modelRefused"],
  ["api error 404: 404 page not found", "modelRefused"],
  ["api error: model not found", "modelRefused"],
  // HTTP outside the model client
  ["http: Could not resolve host: updates.example.invalid", "unknownHost"],
  ["http: request timed out", "timeout"],
  ["docker hub search: HTTP 429", "httpStatus", { status: "429" }],
  ["http: refused a redirect from http://127.0.0.1:9/a to http://other/b", "httpFailed"],
  // Databases
  ['connection to server at "127.0.0.1", port 48076 failed: FATAL:  password authentication failed for user "postgres"', "dbLogin"],
  ["Error 1045 (28000): Access denied for user 'quillo'@'127.0.0.1' (using password: YES)", "dbLogin"],
  ["code: 193, message: DB::Exception: Wrong password for user quillo", "dbLogin"],
  ["WRONGPASS invalid username-password pair or user is disabled.", "dbLogin"],
  ['connection to server at "127.0.0.1", port 1 failed: Connection refused\n\tIs the server running on that host and accepting TCP/IP connections?', "connRefused"],
  ["Error 2002 (HY000): Can't connect to server on '127.0.0.1' (111)", "connRefused"],
  ["dial tcp 127.0.0.1:1: Connection refused", "connRefused"],
  ['could not translate host name "no-such-host.invalid" to address: Name or service not known', "unknownHost"],
  ["Error 2005 (HY000): Unknown server host 'no-such-host.invalid' (-2)", "unknownHost"],
  ['connection to server at "127.0.0.1", port 48076 failed: FATAL:  database "no_such_db" does not exist', "dbUnknownDatabase"],
  ['ERROR: syntax error at or near "SELEC" (SQLSTATE 42601)', "sqlSyntax"],
  ["Error 1064 (42000): You have an error in your SQL syntax; check the manual that corresponds to your MariaDB server version for the right syntax to use near 'SELEC 1' at line 1", "sqlSyntax"],
  ["code: 62, message: DB::Exception: Syntax error: failed at position 1: SELEC 1. Expected one of: SYSTEM query", "sqlSyntax"],
  ['near "SELEC": syntax error', "sqlSyntax"],
  ['ERROR: relation "no_such_table_q" does not exist (SQLSTATE 42P01)', "sqlMissingObject"],
  ["Error 1146 (42S02): Table 'quillo.no_such_table_q' doesn't exist", "sqlMissingObject"],
  ["code: 60, message: DB::Exception: Table default.no_such_table_q doesn't exist.", "sqlMissingObject"],
  ["no such table: no_such_table_q", "sqlMissingObject"],
  ["unable to open database file /no/such/dir/x.db: unable to open database file", "notFound"],
  // Forwards
  ["listen 127.0.0.1:18555: Address already in use", "portInUse", { address: "127.0.0.1:18555" }],
  ["listen 0.0.0.0:8080: bind: address already in use", "portInUse", { address: "0.0.0.0:8080" }],
  // Docker
  ["Error response from daemon: No such container: no-such-container", "dockerMissing"],
  ["Error: No such image: no-such-image:1", "dockerMissing"],
  ["Unable to find image 'x:1' locally\ndocker: Error response from daemon: Get \"https://registry-1.docker.io/v2/\": dial tcp: lookup registry-1.docker.io on 10.255.255.53:53: no such host.", "unknownHost"],
  // Texts of no known kind are shown as they stand.
  ["Claude native protocol is not wired into the AI engine yet; use an OpenAI-compatible provider for now", null],
  ["too many open database connections", null],
  ["", null],
];

describe("the kind of a back-end error text", () => {
  it.each(cases)("%j is %j", (text, kind, values = {}) => {
    const got = classifyError(text);
    expect(got ? [got.kind, got.values] : null).toEqual(kind === null ? null : [kind, values]);
  });

  it("gives every kind a sentence in both languages, with the same placeholders", () => {
    const kinds = new Set(cases.map(([, k]) => k).filter((k): k is ErrorKind => k !== null));
    for (const kind of kinds) {
      const key = `error.${kind}`;
      expect([key, typeof zh[key], typeof en[key]]).toEqual([key, "string", "string"]);
      const names = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
      expect(names(zh[key])).toEqual(names(en[key]));
    }
  });
});
