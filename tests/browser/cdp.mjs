// A minimal Chrome DevTools Protocol driver, with no npm packages.
// Needs: node --experimental-websocket (Node 20).
//
// As a library:
//   import { openPage } from './cdp.mjs';
//   const page = await openPage(9222);
//   await page.navigate('http://127.0.0.1:8000/');
//   const v = await page.evaluate('1 + 1');   // awaits promises, returns by value
//
// As a pipe for programs in any language:
//   node --experimental-websocket cdp.mjs [--port N] [--url URL]
// connects to the first page (port from QM_CDP_PORT by default), navigates to
// URL if given, prints {"ready":true}, then reads one JSON-encoded string
// per stdin line, evaluates it as a JavaScript expression in the page and
// prints one JSON line per input: {"ok":true,"value":...} or
// {"ok":false,"error":"..."}. It exits when stdin closes.
import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function openPage(port, { timeoutMs = 15000 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let target;
  while (!target) {
    try {
      const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
      target = list.find((t) => t.type === 'page');
    } catch {}
    if (!target) {
      if (Date.now() > deadline) throw new Error('no page target on DevTools port ' + port);
      await sleep(100);
    }
  }
  const ws = new WebSocket(target.webSocketDebuggerUrl);
  await new Promise((res, rej) => {
    ws.onopen = res;
    ws.onerror = () => rej(new Error('DevTools connection failed'));
  });
  let next = 1;
  const waiting = new Map();
  ws.onmessage = (ev) => {
    const m = JSON.parse(ev.data);
    if (m.id && waiting.has(m.id)) {
      waiting.get(m.id)(m);
      waiting.delete(m.id);
    }
  };
  const send = (method, params = {}) =>
    new Promise((res) => {
      const id = next++;
      waiting.set(id, res);
      ws.send(JSON.stringify({ id, method, params }));
    });

  async function evaluate(expression) {
    const m = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (m.error) throw new Error(m.error.message);
    const d = m.result.exceptionDetails;
    if (d) throw new Error((d.exception && d.exception.description) || d.text);
    return m.result.result.value;
  }

  async function navigate(url, { timeoutMs = 10000 } = {}) {
    await send('Page.navigate', { url });
    const end = Date.now() + timeoutMs;
    while (Date.now() < end) {
      try {
        if ((await evaluate('location.href')) === url && (await evaluate('document.readyState')) === 'complete') return;
      } catch {}
      await sleep(50);
    }
    throw new Error('page did not load: ' + url);
  }

  return { send, evaluate, navigate, close: () => ws.close() };
}

async function main() {
  const args = process.argv.slice(2);
  const opt = (name) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : undefined;
  };
  const port = opt('--port') || process.env.QM_CDP_PORT || '9222';
  const url = opt('--url');
  const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
  let page;
  try {
    page = await openPage(port);
    if (url) await page.navigate(url);
  } catch (e) {
    out({ ready: false, error: String(e.message || e) });
    process.exit(1);
  }
  out({ ready: true });
  const rl = createInterface({ input: process.stdin });
  for await (const line of rl) {
    if (!line.trim()) continue;
    try {
      out({ ok: true, value: await page.evaluate(JSON.parse(line)) });
    } catch (e) {
      out({ ok: false, error: String(e.message || e) });
    }
  }
  page.close();
  process.exit(0);
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) main();
