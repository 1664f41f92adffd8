// One form POST through the proxy with fetch (undici's, with its ProxyAgent) and a
// URLSearchParams body, as a Node.js agent would send an OAuth token request.
// usage: node form_post.mjs <proxy url> <proxy CA file> <url> <name> <value> [<name> <value>]...
// Prints one JSON line: {"status": ..., "body": ...} or {"error": ...}.
import { readFileSync } from 'node:fs';
import { ProxyAgent, fetch } from 'undici';

const [proxyUrl, caFile, url, ...pairs] = process.argv.slice(2);
const form = new URLSearchParams();
for (let i = 0; i + 1 < pairs.length; i += 2) form.append(pairs[i], pairs[i + 1]);

const agent = new ProxyAgent({ uri: proxyUrl, requestTls: { ca: readFileSync(caFile, 'utf8') } });
try {
  const response = await fetch(url, { method: 'POST', body: form, dispatcher: agent });
  console.log(JSON.stringify({ status: response.status, body: await response.text() }));
} catch (error) {
  console.log(JSON.stringify({ error: String(error && (error.message || error)) }));
} finally {
  await agent.close();
}
