'use strict';
// The chat page's conversation store. The list of conversations (title, pin, archive flag, times) is one
// sealed record; each conversation's messages are a sealed record of their own, so an append rewrites
// only its conversation. Every answer has the `success` form; an unknown conversation answers 404 and a
// bad body 400, both with `success` false, and nothing is stored then.
const crypto = require('node:crypto');
const { readJson, sendJson } = require('../http');
const { HttpError } = require('../answers');

const INDEX = 'chat-conversations';
const NEW_TITLE = 'New conversation';
const TITLE_LENGTH = 60;
const MAX_TITLE = 200;
const MAX_ID = 100;
const ROLES = new Set(['user', 'assistant']);
const ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

const record = (id) => `chat-${id}`;

// The title a conversation takes from a question, as the page shows it.
function titleFrom(content, old) {
  const t = content.slice(0, TITLE_LENGTH).trim();
  return t || old;
}

function summary(c) {
  return { id: c.id, title: c.title, isPinned: c.isPinned, lastMessageAt: c.lastMessageAt };
}

function bad(message) {
  return new HttpError(400, message);
}

function chatRoutes(ctx) {
  const now = () => new Date(ctx.clock()).toISOString();
  const readIndex = async () => (await ctx.store.read(INDEX, { conversations: [] })).conversations;

  async function find(id) {
    const conv = ID.test(id) ? (await readIndex()).find((c) => c.id === id) : undefined;
    if (!conv) throw new HttpError(404, `No conversation with the id ${JSON.stringify(id)}.`);
    return conv;
  }

  // Changes the index entry of `id` (404 when there is none); resolves with the changed entry.
  async function changeEntry(id, change) {
    let changed;
    await ctx.store.update(INDEX, (index) => {
      const conv = ID.test(id) ? index.conversations.find((c) => c.id === id) : undefined;
      if (!conv) throw new HttpError(404, `No conversation with the id ${JSON.stringify(id)}.`);
      change(conv);
      changed = conv;
      return index;
    }, { conversations: [] });
    return changed;
  }

  // Newest activity first; the store's order is the sidebar's.
  function ordered(list) {
    return list
      .slice()
      .sort((a, b) => (b.lastMessageAt || b.createdAt).localeCompare(a.lastMessageAt || a.createdAt) || b.createdAt.localeCompare(a.createdAt))
      .map(summary);
  }

  async function body(req) {
    const b = await readJson(req).catch((err) => {
      throw bad(err.status === 413 ? 'The request is too large.' : 'The body is not valid JSON.');
    });
    return b;
  }

  function checkMessage(b) {
    if (!b || typeof b !== 'object' || Array.isArray(b)) throw bad('A message must be a JSON object.');
    if (!ROLES.has(b.role)) throw bad('role must be "user" or "assistant".');
    if (typeof b.content !== 'string') throw bad('content must be a text.');
    if (b.id !== undefined && (typeof b.id !== 'string' || b.id.length === 0 || b.id.length > MAX_ID)) {
      throw bad(`id must be a text of 1 to ${MAX_ID} characters.`);
    }
    if (b.model !== undefined && b.model !== null && typeof b.model !== 'string') throw bad('model must be a text.');
    if (b.citations !== undefined && b.citations !== null && !Array.isArray(b.citations)) throw bad('citations must be a list.');
  }

  const routes = {
    'GET /api/chat/conversations': async (req, res) => {
      sendJson(res, 200, { success: true, data: ordered((await readIndex()).filter((c) => !c.isArchived)) });
    },
    'GET /api/chat/conversations/archived': async (req, res) => {
      sendJson(res, 200, { success: true, data: ordered((await readIndex()).filter((c) => c.isArchived)) });
    },
    'POST /api/chat/conversations': async (req, res) => {
      const b = await body(req);
      if (b !== null && (typeof b !== 'object' || Array.isArray(b))) throw bad('The body must be a JSON object.');
      const at = now();
      const conv = { id: crypto.randomUUID(), title: NEW_TITLE, renamed: false, isPinned: false, isArchived: false, createdAt: at, lastMessageAt: at };
      await ctx.store.write(record(conv.id), { messages: [] });
      await ctx.store.update(INDEX, (index) => ({ conversations: [conv, ...index.conversations] }), { conversations: [] });
      sendJson(res, 200, { success: true, data: summary(conv) });
    },
    'DELETE /api/chat/conversations': async (req, res) => {
      let gone = [];
      await ctx.store.update(INDEX, (index) => {
        gone = index.conversations.filter((c) => !c.isArchived);
        return { conversations: index.conversations.filter((c) => c.isArchived) };
      }, { conversations: [] });
      for (const c of gone) await ctx.store.remove(record(c.id));
      sendJson(res, 200, { success: true, data: { deleted: gone.length } });
    },
    'GET /api/chat/conversations/:id': async (req, res, url) => {
      const conv = await find(url.params.id);
      const { messages } = await ctx.store.read(record(conv.id), { messages: [] });
      sendJson(res, 200, { success: true, data: { ...summary(conv), isArchived: conv.isArchived, messages } });
    },
    'PATCH /api/chat/conversations/:id': async (req, res, url) => {
      const b = await body(req);
      const title = typeof b?.title === 'string' ? b.title.trim() : '';
      if (!title) throw bad('title must be a text that is not blank.');
      if (title.length > MAX_TITLE) throw bad(`title must be at most ${MAX_TITLE} characters.`);
      const conv = await changeEntry(url.params.id, (c) => {
        c.title = title;
        c.renamed = true;
      });
      sendJson(res, 200, { success: true, data: summary(conv) });
    },
    'PATCH /api/chat/conversations/:id/pin': async (req, res, url) => {
      const b = await body(req);
      if (typeof b?.pinned !== 'boolean') throw bad('pinned must be true or false.');
      const conv = await changeEntry(url.params.id, (c) => {
        c.isPinned = b.pinned;
      });
      sendJson(res, 200, { success: true, data: summary(conv) });
    },
    'POST /api/chat/conversations/:id/archive': async (req, res, url) => {
      const conv = await changeEntry(url.params.id, (c) => {
        c.isArchived = true;
      });
      sendJson(res, 200, { success: true, data: summary(conv) });
    },
    'POST /api/chat/conversations/:id/unarchive': async (req, res, url) => {
      const conv = await changeEntry(url.params.id, (c) => {
        c.isArchived = false;
      });
      sendJson(res, 200, { success: true, data: summary(conv) });
    },
    'DELETE /api/chat/conversations/:id': async (req, res, url) => {
      let id;
      await ctx.store.update(INDEX, (index) => {
        const conv = ID.test(url.params.id) ? index.conversations.find((c) => c.id === url.params.id) : undefined;
        if (!conv) throw new HttpError(404, `No conversation with the id ${JSON.stringify(url.params.id)}.`);
        id = conv.id;
        return { conversations: index.conversations.filter((c) => c !== conv) };
      }, { conversations: [] });
      await ctx.store.remove(record(id));
      sendJson(res, 200, { success: true });
    },
    'POST /api/chat/conversations/:id/messages': async (req, res, url) => {
      const b = await body(req);
      checkMessage(b);
      const conv = await find(url.params.id);
      const message = {
        id: b.id ?? crypto.randomUUID(),
        role: b.role,
        content: b.content,
        model: typeof b.model === 'string' ? b.model : null,
        citations: Array.isArray(b.citations) ? b.citations : [],
        createdAt: now(),
      };
      // An id the conversation already holds (an answer delivered twice) changes nothing.
      let added = false;
      await ctx.store.update(record(conv.id), (stored) => {
        if (stored.messages.some((m) => m.id === message.id)) return stored;
        added = true;
        return { messages: [...stored.messages, message] };
      }, { messages: [] });
      if (added) {
        await changeEntry(conv.id, (c) => {
          c.lastMessageAt = message.createdAt;
          if (message.role === 'user' && !c.renamed && !c.titled) {
            c.title = titleFrom(message.content, c.title);
            c.titled = true;
          }
        }).catch(async (err) => {
          if (err.status !== 404) throw err;
          // Deleted meanwhile: its messages go too.
          await ctx.store.remove(record(conv.id));
        });
      }
      sendJson(res, 200, { success: true, data: { id: message.id, added } });
    },
    'DELETE /api/chat/conversations/:id/messages': async (req, res, url) => {
      const fromId = url.searchParams.get('from_id');
      if (!fromId) throw bad('from_id is required.');
      const conv = await find(url.params.id);
      let removed = 0;
      await ctx.store.update(record(conv.id), (stored) => {
        const at = stored.messages.findIndex((m) => m.id === fromId);
        if (at < 0) throw new HttpError(404, `No message with the id ${JSON.stringify(fromId)} in this conversation.`);
        removed = stored.messages.length - at;
        return { messages: stored.messages.slice(0, at) };
      }, { messages: [] });
      sendJson(res, 200, { success: true, data: { removed } });
    },
  };
  // Failures keep the `success` form as well.
  return Object.fromEntries(
    Object.entries(routes).map(([key, handler]) => [
      key,
      async (req, res, url) => {
        try {
          await handler(req, res, url);
        } catch (err) {
          if (!err.status || res.headersSent) throw err;
          sendJson(res, err.status, { success: false, error: err.message });
        }
      },
    ]),
  );
}

module.exports = { chatRoutes, titleFrom, TITLE_LENGTH };
