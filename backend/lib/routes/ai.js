'use strict';
// Keys of the cloud AI providers. Kept in the sealed store; answered only as masks, never logged.
const { readJson, sendJson } = require('../http');
const { HttpError } = require('../answers');

const RECORD = 'ai-config';
const PROVIDERS = { anthropic: 'Anthropic', openai: 'OpenAI' };

/** The shown form of a stored key: its first characters, an ellipsis and its last four. */
function maskKey(key) {
  if (typeof key !== 'string' || key.length === 0) return null;
  if (key.length <= 12) return '••••••••';
  return `${key.slice(0, 7)}…${key.slice(-4)}`;
}

async function storedKeys(store) {
  const rec = await store.read(RECORD, {});
  return rec && typeof rec === 'object' ? rec : {};
}

/** Whether any cloud key is configured (the store's keys, or the provider variables of the environment). */
async function hasCloudKey(store, env = process.env) {
  if (env.ANTHROPIC_API_KEY || env.OPENAI_API_KEY) return true;
  try {
    const keys = await storedKeys(store);
    return Object.keys(PROVIDERS).some((p) => typeof keys[p] === 'string' && keys[p] !== '');
  } catch {
    return false;
  }
}

function aiRoutes(ctx) {
  return {
    'GET /api/system/ai-config': async (req, res) => {
      const keys = await storedKeys(ctx.store);
      sendJson(res, 200, { anthropic: maskKey(keys.anthropic), openai: maskKey(keys.openai) });
    },

    'PUT /api/system/ai-config': async (req, res) => {
      const body = await readJson(req);
      const provider = body && body.provider;
      if (!Object.hasOwn(PROVIDERS, provider)) throw new HttpError(400, 'provider must be "anthropic" or "openai".');
      if (typeof body.key !== 'string') throw new HttpError(400, 'key must be a text (empty to remove the key).');
      const key = body.key.trim();
      if (/[\s\u0000-\u001f]/.test(key)) throw new HttpError(400, 'The key contains blanks or control characters.');
      if (key.length > 512) throw new HttpError(400, 'The key is too long.');
      await ctx.store.update(RECORD, (rec) => {
        const next = { ...(rec && typeof rec === 'object' ? rec : {}) };
        if (key === '') delete next[provider];
        else next[provider] = key;
        return next;
      }, {});
      sendJson(res, 200, { success: true, message: key === '' ? `${PROVIDERS[provider]} key removed.` : `${PROVIDERS[provider]} key saved.` });
    },
  };
}

module.exports = { aiRoutes, maskKey, hasCloudKey };
