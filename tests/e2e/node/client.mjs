// One request through the proxy with undici's ProxyAgent, as a Node.js agent would send it.
// usage: node client.mjs <proxy url> <proxy CA file> <url> [<header name> <header value>]...
// Prints one JSON line: {"status": ..., "body": ...} or {"error": ...}.
import { readFileSync } from 'node:fs';
import { ProxyAgent, request } from 'undici';

const [proxyUrl, caFile, url, ...headerArgs] = process.argv.slice(2);
const headers = {};
for (let i = 0; i + 1 < headerArgs.length; i += 2) headers[headerArgs[i]] = headerArgs[i + 1];

const ca = readFileSync(caFile, 'utf8');
const agent = new ProxyAgent({ uri: proxyUrl, requestTls: { ca } });
try {
  const response = await request(url, {
    dispatcher: agent,
    headers,
    headersTimeout: 20000,
    bodyTimeout: 20000,
  });
  const body = await response.body.text();
  console.log(JSON.stringify({ status: response.statusCode, body }));
} catch (error) {
  console.log(JSON.stringify({ error: String(error && (error.message || error)) }));
} finally {
  await agent.close();
}
