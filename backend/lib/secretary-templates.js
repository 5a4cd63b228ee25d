'use strict';
// The document templates shipped with the service. `{{name}}` marks where a variable's value goes.

const TEMPLATES = [
  {
    id: 'nda',
    name: 'Non-Disclosure Agreement',
    description: 'Mutual confidentiality terms between two parties.',
    variables: ['disclosing_party', 'receiving_party', 'effective_date', 'term_months'],
    html:
      '<h1>Non-Disclosure Agreement</h1>' +
      '<p>This Non-Disclosure Agreement is entered into on {{effective_date}} between {{disclosing_party}} ' +
      '("Disclosing Party") and {{receiving_party}} ("Receiving Party").</p>' +
      '<h2>1. Confidential Information</h2>' +
      '<p>The Receiving Party shall keep in confidence all non-public information disclosed by the Disclosing ' +
      'Party and use it only for the purpose of the parties\' business relationship.</p>' +
      '<h2>2. Term</h2>' +
      '<p>The obligations of this Agreement last {{term_months}} months from the effective date.</p>' +
      '<h2>3. Return of Information</h2>' +
      '<p>On request, the Receiving Party shall return or destroy all confidential information.</p>' +
      '<p>Signed for {{disclosing_party}}</p><p>Signed for {{receiving_party}}</p>',
  },
  {
    id: 'service_agreement',
    name: 'Service Agreement',
    description: 'Scope, fees and terms for services provided to a client.',
    variables: ['provider_name', 'client_name', 'services', 'fee', 'start_date'],
    html:
      '<h1>Service Agreement</h1>' +
      '<p>This Service Agreement is made between {{provider_name}} ("Provider") and {{client_name}} ("Client"), ' +
      'starting on {{start_date}}.</p>' +
      '<h2>1. Services</h2><p>The Provider shall perform the following services: {{services}}.</p>' +
      '<h2>2. Fees</h2><p>The Client shall pay {{fee}} for the services.</p>' +
      '<h2>3. Termination</h2><p>Either party may end this Agreement with 30 days\' written notice.</p>' +
      '<p>Signed for {{provider_name}}</p><p>Signed for {{client_name}}</p>',
  },
  {
    id: 'offer_letter',
    name: 'Offer Letter',
    description: 'An employment offer with position, salary and start date.',
    variables: ['company_name', 'candidate_name', 'position', 'salary', 'start_date'],
    html:
      '<h1>Offer of Employment</h1>' +
      '<p>Dear {{candidate_name}},</p>' +
      '<p>{{company_name}} is pleased to offer you the position of {{position}}, starting on {{start_date}}, ' +
      'with an annual salary of {{salary}}.</p>' +
      '<p>Please sign this letter to accept the offer.</p>' +
      '<p>Sincerely, {{company_name}}</p>',
  },
];

function escapeHtml(text) {
  return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

/** The template's HTML with every variable's value, escaped, in its places (a missing value is empty). */
function fillTemplate(template, values) {
  return template.html.replace(/\{\{([a-z_]+)\}\}/g, (_, name) => escapeHtml(values[name] ?? ''));
}

function findTemplate(id) {
  return TEMPLATES.find((t) => t.id === id);
}

module.exports = { TEMPLATES, fillTemplate, findTemplate, escapeHtml };
