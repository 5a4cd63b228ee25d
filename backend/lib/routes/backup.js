'use strict';
// Backups of the service's own data: the policy the user chose ("undecided" until then).
const { sendJson } = require('../http');

const POLICY = 'backup-policy';
const UNDECIDED = Object.freeze({ mode: 'undecided', recoveryCheckDue: false, plaintextBackups: 0 });

function backupRoutes(ctx) {
  return {
    'GET /api/system/backup/status': async (req, res) => {
      const policy = await ctx.store.read(POLICY, null);
      sendJson(res, 200, policy && typeof policy === 'object' ? { ...UNDECIDED, ...policy } : { ...UNDECIDED });
    },
  };
}

module.exports = { backupRoutes, POLICY, UNDECIDED };
