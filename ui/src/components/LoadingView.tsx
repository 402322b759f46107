/** The page before the agent has said how things stand: the page's colours and one word. */
export function LoadingView() {
  return (
    <div className="app-loading" role="status" data-testid="loading">
      Loading…
    </div>
  );
}
