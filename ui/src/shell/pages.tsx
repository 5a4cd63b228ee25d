// The placeholder of a page not built yet, and the not-found page.
import { PageTitle } from '../components/PageTitle';

export function Placeholder({ title }: { title: string }) {
  return (
    <section className="placeholder" data-testid="placeholder">
      <PageTitle title={title} />
      <p>Not available in this version yet.</p>
    </section>
  );
}

export function NotFound() {
  return (
    <section className="not-found" data-testid="not-found">
      <h1>404</h1>
      <p>This page could not be found.</p>
    </section>
  );
}
