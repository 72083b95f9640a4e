// What a back-end error text is about, for the sentence the page shows above it. The texts
// come from libssh, libcurl, the database engines, the SFTP server and our own services;
// the table is read top down and the first match wins, so the narrower patterns (a model
// endpoint's connection failure, a host-key text that also says "connection refused")
// come before the general ones. Pure: the text itself is never changed.

export type ErrorKind =
  | "hostKeyMismatch"
  | "hostKeyUnknown"
  | "hostKeyRevoked"
  | "privateKey"
  | "modelUnreachable"
  | "modelTimeout"
  | "modelAuth"
  | "modelRateLimit"
  | "modelRefused"
  | "dbLogin"
  | "dbUnknownDatabase"
  | "sqlSyntax"
  | "sqlMissingObject"
  | "moreThanPassword"
  | "authRefused"
  | "channelRefused"
  | "noSftp"
  | "noShell"
  | "unknownHost"
  | "connRefused"
  | "portInUse"
  | "unreachable"
  | "timeout"
  | "linkLost"
  | "inputNotTaken"
  | "connectionLost"
  | "transferCancelled"
  | "dockerMissing"
  | "permissionDenied"
  | "notFound"
  | "httpStatus"
  | "httpFailed";

export interface ErrorClass {
  kind: ErrorKind;
  // Values for the sentence's placeholders ({status}).
  values: Record<string, string>;
}

// A model endpoint's failures come from the agent library's client: "call api: …" for a
// request that got no answer, "api error 401: …" for an answer that refused; the assistant's
// texts carry an "llm: " before them.
const model = String.raw`(?:\bllm: |\bcall api: )`;

const table: ReadonlyArray<[ErrorKind, RegExp]> = [
  // Before the connection kinds: a mismatch text also says "connection refused".
  ["hostKeyMismatch", /host key mismatch/i],
  ["hostKeyRevoked", /host key is revoked|revoked host key/i],
  ["hostKeyUnknown", /host key not found in known_hosts|unknown host key|rejecting unknown host key|no usable host key/i],
  ["privateKey", /parse private key|private key is required|passphrase protected/i],
  ["modelUnreachable", new RegExp(model + String.raw`.*(?:Failed to connect|Couldn't connect|Could not resolve|connection refused|no route to host|network is unreachable)`, "i")],
  ["modelTimeout", new RegExp(model + String.raw`.*(?:timed out|timeout|deadline exceeded)`, "i")],
  ["modelAuth", /\bapi error 40[13]\b/i],
  ["modelRateLimit", /\bapi error 429\b/i],
  ["modelRefused", /\bapi error\b/i],
  // PostgreSQL, MariaDB, ClickHouse and Redis wordings of a refused login.
  ["dbLogin", /password authentication failed|Access denied for user|Wrong password for user|Authentication failed: password is incorrect|\bWRONGPASS\b|\bNOAUTH\b/i],
  ["dbUnknownDatabase", /database "[^"]*" does not exist|Unknown database|Database \S+ does(?:n't| not) exist/i],
  ["sqlSyntax", /syntax error|error in your SQL syntax/i],
  ["sqlMissingObject", /relation "[^"]*" does not exist|Table \S+ doesn't exist|no such table|no such column|Unknown column|column "[^"]*" does not exist/i],
  // Before the refused login: a second factor the password cannot answer.
  ["moreThanPassword", /the server asks for more than a password/i],
  ["authRefused", /unable to authenticate|ssh: authenticate:/i],
  // A server that allows one session per connection (MaxSessions 1), beside the terminal.
  ["channelRefused", /the server refused another channel on this connection/i],
  ["noSftp", /this server offers no SFTP/i],
  ["noShell", /the server offers no shell/i],
  ["unknownHost", /Could not resolve host|Name or service not known|No address associated with hostname|Temporary failure in name resolution|Unknown (?:MySQL |MariaDB )?server host|could not translate host name|no such host/i],
  // A forward's listener on a port another program holds.
  ["portInUse", /\blisten (?<address>\S+): .*address already in use/i],
  ["connRefused", /connection refused|Can't connect to (?:MySQL |MariaDB )?server|Couldn't connect to server|Failed to connect to/i],
  ["unreachable", /no route to host|network is unreachable|host is unreachable/i],
  ["timeout", /i\/o timeout|timed out|timeout|deadline exceeded/i],
  // The page's own link to its host, before the SSH kinds.
  ["linkLost", /connection to the back end lost/i],
  ["inputNotTaken", /the server is not taking input/i],
  ["connectionLost", /connection lost|connection reset|broken pipe|connection is broken|server closed the connection|Lost connection to/i],
  ["transferCancelled", /^transfer cancelled$/],
  ["dockerMissing", /No such (?:container|image|network)|Unable to find image|pull access denied/i],
  ["permissionDenied", /permission denied|operation not permitted/i],
  ["notFound", /no such file|file does not exist|unable to open database file/i],
  ["httpStatus", /\bHTTP (?<status>[45]\d\d)\b/],
  ["httpFailed", /\bhttp: /i],
];

export function classifyError(text: string): ErrorClass | null {
  for (const [kind, pattern] of table) {
    const m = pattern.exec(text);
    if (!m) continue;
    const values: Record<string, string> = {};
    for (const [name, value] of Object.entries(m.groups ?? {})) if (value !== undefined) values[name] = value;
    return { kind, values };
  }
  return null;
}
