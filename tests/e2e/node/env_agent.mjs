// A Node.js agent that knows nothing of the proxy: it installs undici's EnvHttpProxyAgent,
// which reads HTTPS_PROXY and NO_PROXY, and trusts what NODE_EXTRA_CA_CERTS adds.
// usage: node env_agent.mjs <url> [<header name> <header value>] [-- <url>]...
// Fetches each URL in turn (its headers follow it) and prints one JSON line per answer:
// {"url": ..., "status": ...} or {"url": ..., "error": ...}; exits 1 after any error.
import { EnvHttpProxyAgent, request, setGlobalDispatcher } from 'undici';

setGlobalDispatcher(new EnvHttpProxyAgent());

const calls = [];
for (const arg of process.argv.slice(2)) {
  if (arg === '--') continue;
  if (calls.length === 0 || /^https?:\/\//.test(arg)) {
    calls.push({ url: arg, pending: [] });
  } else {
    calls[calls.length - 1].pending.push(arg);
  }
}

let failed = false;
for (const { url, pending } of calls) {
  const headers = {};
  for (let i = 0; i + 1 < pending.length; i += 2) headers[pending[i]] = pending[i + 1];
  try {
    const response = await request(url, { headers, headersTimeout: 20000, bodyTimeout: 20000 });
    await response.body.text();
    console.log(JSON.stringify({ url, status: response.statusCode }));
  } catch (error) {
    failed = true;
    console.log(JSON.stringify({ url, error: String(error && (error.message || error)) }));
  }
}
process.exit(failed ? 1 : 0);
