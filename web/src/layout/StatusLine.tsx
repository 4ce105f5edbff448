// The one status line of a page section: a success note or a failure text,
// shown unchanged, under the section's controls.
export type Status = { ok: boolean; text: string } | null;

export function StatusLine({ status, field = "status" }: { status: Status; field?: string }) {
  if (!status) return null;
  return (
    <p className={status.ok ? "vx-status vx-ok" : "vx-status vx-error"} data-field={field}>
      {status.text}
    </p>
  );
}
