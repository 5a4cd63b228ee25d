// A failure in words, with the program's own text behind a "details" toggle.
import { errorWords } from './errorWords';
import type { Explained } from './modelStatus';

export function FailureText({ failure }: { failure: Explained }) {
  return (
    <span className="failure-text">
      <span data-testid="failure-words">{failure.text}</span>
      {failure.details ? (
        <details className="failure-details" data-testid="failure-details">
          <summary>details</summary>
          <code>{failure.details}</code>
        </details>
      ) : null}
    </span>
  );
}

/** Any failure (thrown value, answer or text) in words, the raw text behind "details". */
export function ErrorText({ error, fallback }: { error: unknown; fallback?: string }) {
  return <FailureText failure={errorWords(error, fallback)} />;
}
