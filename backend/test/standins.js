'use strict';
// Loopback stand-ins for the outside services (the signing relay, the Graph API, LinkedIn, the model
// server). Each records what it received; `answer` decides the reply from the method, path and body.
const http = require('node:http');

async function standIn(answer) {
  const received = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const body = Buffer.concat(chunks);
      const url = new URL(req.url, 'http://127.0.0.1');
      const got = { method: req.method, path: url.pathname, query: url.searchParams, headers: req.headers, body, text: body.toString('latin1') };
      received.push(got);
      let reply;
      try {
        reply = (await answer(got)) ?? { status: 404, json: { error: { message: 'no such route' } } };
      } catch (err) {
        reply = { status: 500, json: { error: { message: err.message } } };
      }
      if (reply.hang) return; // never answers
      const text = reply.json !== undefined ? JSON.stringify(reply.json) : reply.text ?? '';
      res.writeHead(reply.status ?? 200, { 'Content-Type': 'application/json', ...(reply.headers || {}) });
      res.end(text);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    received,
    /** Every request whose method and path match. */
    calls: (method, path) => received.filter((r) => r.method === method && r.path === path),
    stop: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    }),
  };
}

/** A model server answering every chat completion with `reply` (a text, or a function of the request). */
function modelStandIn(reply) {
  return standIn((r) => {
    if (r.method !== 'POST' || r.path !== '/v1/chat/completions') return undefined;
    const content = typeof reply === 'function' ? reply(JSON.parse(r.body.toString('utf8'))) : reply;
    return { json: { choices: [{ message: { role: 'assistant', content } }] } };
  });
}

// An address on the loopback interface where nothing listens.
const CLOSED = 'http://127.0.0.1:1';

module.exports = { standIn, modelStandIn, CLOSED };
