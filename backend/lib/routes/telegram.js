'use strict';
// The Telegram bot (ZEMBRA_TELEGRAM_API_URL): connecting checks the token and the chat with the Bot API and
// keeps both in a sealed record. The token is part of every Bot API address, so no such address, and no
// error that could carry one, is ever logged or answered.
const { readJson, sendJson } = require('../http');
const { fail } = require('../answers');

const TELEGRAM = 'telegram-bot';
const TOKEN = /^[0-9]{5,12}:[A-Za-z0-9_-]{30,60}$/;
const CHAT_ID = /^-?[0-9]{1,20}$/;

function telegramRoutes(ctx) {
  const { store } = ctx;
  const env = ctx.env || process.env;
  const apiBase = () => (env.ZEMBRA_TELEGRAM_API_URL || 'https://api.telegram.org').replace(/\/+$/, '');

  // One Bot API call: { ok, description } as Telegram answers; `unreachable` when Telegram gave no
  // answer of its own (no connection, a time-out, or a reply that is not the Bot API's).
  async function call(token, method, params) {
    const query = params ? `?${new URLSearchParams(params)}` : '';
    try {
      const res = await fetch(`${apiBase()}/bot${token}/${method}${query}`, { signal: AbortSignal.timeout(10000) });
      const body = await res.json().catch(() => null);
      if (body && typeof body.ok === 'boolean') return body;
      return { ok: false, unreachable: true, description: `It answered ${res.status}.` };
    } catch {
      return { ok: false, unreachable: true, description: '' };
    }
  }
  // (The reason is said once: a reply that was not the Bot API's adds what came back.)
  const unreachable = (res, answer) =>
    fail(res, 502, `Telegram could not be reached, so the bot token was not checked.${answer.description ? ` ${answer.description}` : ''} Check the internet connection and try again.`);

  return {
    'GET /api/telegram/status': async (req, res) => {
      const bot = await store.read(TELEGRAM, null);
      sendJson(res, 200, bot ? { status: 'CONNECTED', chatId: bot.chatId } : { status: 'DISCONNECTED', chatId: null });
    },

    'POST /api/telegram/connect': async (req, res) => {
      const body = (await readJson(req)) || {};
      const botToken = typeof body.botToken === 'string' ? body.botToken.trim() : '';
      const chatId = typeof body.chatId === 'string' || typeof body.chatId === 'number' ? String(body.chatId).trim() : '';
      if (!TOKEN.test(botToken)) return sendJson(res, 400, { error: { message: 'botToken must be a bot token as BotFather gives it (digits, a colon, then letters and digits).', field: 'botToken' } });
      if (!CHAT_ID.test(chatId)) return sendJson(res, 400, { error: { message: 'chatId must be numeric (a group id starts with "-").', field: 'chatId' } });
      const me = await call(botToken, 'getMe');
      if (me.unreachable) return unreachable(res, me);
      if (!me.ok) return fail(res, 400, `Telegram refused the bot token: ${String(me.description || 'unknown reason').slice(0, 200)}`);
      const chat = await call(botToken, 'getChat', { chat_id: chatId });
      if (chat.unreachable) return unreachable(res, chat);
      if (!chat.ok) return fail(res, 400, `Telegram does not know this chat for the bot: ${String(chat.description || 'unknown reason').slice(0, 200)}`);
      await store.write(TELEGRAM, { botToken, chatId, botName: me.result && me.result.username ? String(me.result.username) : '' });
      sendJson(res, 200, { success: true, status: 'CONNECTED', chatId });
    },

    'POST /api/telegram/disconnect': async (req, res) => {
      await store.remove(TELEGRAM);
      sendJson(res, 200, { success: true, status: 'DISCONNECTED' });
    },
  };
}

module.exports = { telegramRoutes };
