'use strict';
// A loopback stand-in for an outside web service: answers through `handle` and records every request
// (method, path with query, headers, body) it received.
const http = require('node:http');

async function standIn(handle) {
  const received = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const body = Buffer.concat(chunks);
      const entry = { method: req.method, path: req.url, headers: req.headers, body };
      received.push(entry);
      try {
        const out = await handle(entry);
        const status = out.status || 200;
        if (Buffer.isBuffer(out.raw)) {
          res.writeHead(status, out.headers || {});
          res.end(out.raw);
        } else {
          res.writeHead(status, { 'Content-Type': 'application/json', ...(out.headers || {}) });
          res.end(JSON.stringify(out.json === undefined ? {} : out.json));
        }
      } catch (err) {
        res.writeHead(500);
        res.end(String(err));
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    received,
    json: (i) => JSON.parse(received[i].body.toString('utf8')),
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

module.exports = { standIn };
