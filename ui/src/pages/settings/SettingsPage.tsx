// The settings page: tabs in three groups; each tab's section is created when selected.
import { useEffect, useState } from 'react';

import { PageTitle } from '../../components/PageTitle';
import { Placeholder } from '../../shell/pages';
import { useLocation } from '../../shell/router';
import { openOnboardingWizard } from '../../shell/session';
import { AiModels } from './AiModels';
import { initialTab, TABS, type TabId } from './rules';
import { Security } from './Security';
import { NotificationsSettings } from './NotificationsSettings';
import { TelegramSettings } from './TelegramSettings';
import { WhatsAppSettings } from './WhatsAppSettings';
import { ProfileSettings } from './ProfileSettings';
import { TeamSettings } from './TeamSettings';
import { MailSettings } from './MailSettings';
import { IntegrationsSettings } from './IntegrationsSettings';
import { Glyphs, Icon } from '../../components/Icon';

// The tabs of the messaging channels, the account and the connected services.
const MESSAGING_TABS: Partial<Record<TabId, () => React.JSX.Element>> = {
  whatsapp: WhatsAppSettings, telegram: TelegramSettings, notifications: NotificationsSettings,
  profile: ProfileSettings, team: TeamSettings, mail: MailSettings, integrations: IntegrationsSettings,
};

export default function SettingsPage() {
  const loc = useLocation();
  const [tab, setTab] = useState<TabId>(() => initialTab(loc.search));
  // Every in-app move to this page (the same address again included) selects the tab its address names.
  useEffect(() => setTab(initialTab(loc.search)), [loc]);
  const current = TABS.find((t) => t.id === tab)!;
  const Messaging = MESSAGING_TABS[tab];
  const groups = [...new Set(TABS.map((t) => t.group))];
  return (
    <div className="settings-page">
      <div className="settings-head">
        <PageTitle title="Settings" subtitle="Settings for ZEMBRA on this computer." />
        <button onClick={openOnboardingWizard}>
          <span aria-hidden="true"><Icon ch="✨" /></span> Re-run Setup Wizard
        </button>
      </div>
      <div className="settings-body">
        <nav aria-label="Settings sections" className="settings-tabs" role="tablist">
          {groups.map((g) => (
            <div key={g}>
              <h4>{g}</h4>
              {TABS.filter((t) => t.group === g).map((t) => (
                <button key={t.id} role="tab" aria-selected={t.id === tab} className={t.id === tab ? 'tab current' : 'tab'} onClick={() => setTab(t.id)}>
                  <span aria-hidden="true"><Glyphs text={t.icon} /></span> {t.label}
                  {t.id === tab ? <span aria-hidden="true"> ›</span> : null}
                </button>
              ))}
            </div>
          ))}
        </nav>
        <div key={tab} role="tabpanel" aria-label={current.panel} className="settings-panel">
          {Messaging ? <Messaging /> : (
            <>
          {tab === 'ai' ? <AiModels /> : tab === 'security' ? <Security /> : <Placeholder title={current.label} />}
            </>
          )}
        </div>
      </div>
    </div>
  );
}
