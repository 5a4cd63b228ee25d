// The routes of the UI. Each has a static page of its own (<name>.html) that loads this same app; a route
// whose page is not built yet shows the shell's placeholder.
import { lazy, type ComponentType, type LazyExoticComponent } from 'react';

export interface Route {
  path: string;
  title: string;
  page?: LazyExoticComponent<ComponentType>;
}

export const ROUTES: Route[] = [
  { path: '/', title: 'Dashboard', page: lazy(() => import('../pages/home/HomePage')) },
  { path: '/chat', title: 'Chat', page: lazy(() => import('../pages/chat/ChatPage')) },
  { path: '/mail', title: 'Mail', page: lazy(() => import('../pages/mail/MailPage')) },
  { path: '/calendar', title: 'Calendar', page: lazy(() => import('../pages/calendar/CalendarPage')) },
  { path: '/whatsapp', title: 'WhatsApp', page: lazy(() => import('../pages/whatsapp/WhatsAppPage')) },
  { path: '/contacts', title: 'Contacts', page: lazy(() => import('../pages/contacts/ContactsPage')) },
  { path: '/vault', title: 'Vault', page: lazy(() => import('../pages/vault/VaultPage')) },
  { path: '/health', title: 'Health', page: lazy(() => import('../pages/health/HealthPage')) },
  { path: '/settings', title: 'Settings', page: lazy(() => import('../pages/settings/SettingsPage')) },
  { path: '/accounting', title: 'Accounting', page: lazy(() => import('../pages/accounting/AccountingPage')) },
  { path: '/secretary', title: 'Secretary', page: lazy(() => import('../pages/secretary/SecretaryPage')) },
  { path: '/social', title: 'Social Media', page: lazy(() => import('../pages/social/SocialPage')) },
  { path: '/nas', title: 'NAS', page: lazy(() => import('../pages/nas/NasPage')) },
];

export function findRoute(path: string): Route | undefined {
  return ROUTES.find((r) => r.path === path);
}
