// The route "/contacts": the address book ("All Contacts", the contacts vault) and the sales pipeline.
import { useState } from 'react';

import { ContactsVault } from './ContactsVault';
import { PipelineTab } from './PipelineTab';
import './contacts.css';

export default function ContactsPage() {
  const [tab, setTab] = useState<'all' | 'pipeline'>('all');
  return (
    <div className="contacts-page">
      <div className="page-tabs" role="tablist">
        <button role="tab" aria-selected={tab === 'all'} className={tab === 'all' ? 'active' : ''} onClick={() => setTab('all')}>All Contacts</button>
        <button role="tab" aria-selected={tab === 'pipeline'} className={tab === 'pipeline' ? 'active' : ''} onClick={() => setTab('pipeline')}>Pipeline</button>
      </div>
      {tab === 'all' ? <ContactsVault /> : <PipelineTab />}
    </div>
  );
}
