// The test browser reaches nothing but loopback: a page of a loopback server asks for public addresses by
// number and by name, over HTTP and WebRTC, while strace records every connect and send of the browser's
// processes. Only the loopback server is reached, and no call names another address (the browser's own
// probes included). Usage: node loopback-only.e2e.mjs --out DIR
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, resolve } from 'node:path';
import { test } from 'node:test';
import { arg, launchChromium } from './support.mjs';

const out = resolve(arg('out'));
mkdirSync(out, { recursive: true });
const dir = mkdtempSync(join(out, 'loopback-only-'));

const PAGE = `<!doctype html><title>outside</title>
<img src="http://192.0.2.1/a.png"><img src="http://[2001:db8::1]/a.png"><img src="http://example.com/a.png">
<script>
const tryFetch = (url) => fetch(url, { mode: 'no-cors' }).then(() => 'reached', () => 'failed');
async function ice() {
  const pc = new RTCPeerConnection({ iceServers: [{ urls: 'stun:192.0.2.1:3478' }, { urls: 'stun:[2001:db8::1]:3478' }] });
  pc.createDataChannel('x');
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((r) => setTimeout(r, 2000));
  pc.close();
}
window.outcome = Promise.all([
  tryFetch('/here'),
  tryFetch('http://192.0.2.1:8080/'),
  tryFetch('http://[2001:db8::1]:8080/'),
  tryFetch('http://example.com/'),
  ice(),
]).then(([here, v4, v6, name]) => ({ here, v4, v6, name }));
</script>`;

// Every address a traced call names, from strace's decoding of its socket address.
function addressesOf(line) {
  const found = [];
  for (const m of line.matchAll(/inet_addr\("([^"]+)"\)|inet_pton\(AF_INET6?, "([^"]+)"/g)) found.push(m[1] ?? m[2]);
  return found;
}

const loopback = (a) => /^127\./.test(a) || a === '::1' || /^::ffff:127\./.test(a);

test('the browser reaches the loopback server and nothing else', async () => {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(req.url === '/' ? PAGE : 'here');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();

  const trace = join(dir, 'trace.txt');
  const wrapper = join(dir, 'chromium');
  writeFileSync(
    wrapper,
    `#!/bin/sh\nexec strace -f -qq --seccomp-bpf -e trace=connect,sendto,sendmsg,sendmmsg -o '${trace}' /usr/bin/chromium "$@"\n`,
  );
  chmodSync(wrapper, 0o755);

  const browser = await launchChromium([], { executablePath: wrapper });
  try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${port}/`);
    const outcome = await page.evaluate(() => window.outcome);
    assert.deepEqual(outcome, { here: 'reached', v4: 'failed', v6: 'failed', name: 'failed' });
  } finally {
    await browser.close();
    server.close();
  }

  const lines = readFileSync(trace, 'utf8').split('\n');
  const inet = lines.filter((l) => /sa_family=AF_INET6?\b/.test(l));
  assert.ok(
    inet.some((l) => addressesOf(l).includes('127.0.0.1')),
    'the trace holds the connect to the loopback server',
  );
  const outside = inet.filter((l) => {
    const addresses = addressesOf(l);
    return addresses.length === 0 || !addresses.every(loopback);
  });
  assert.deepEqual(outside, [], 'calls that named an address other than loopback');
});
