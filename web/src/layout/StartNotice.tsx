// What this start could not do with the user's files (a stopped update still
// holds some of them), above every page until a start that could: the
// program's own text, as the terminal showed it, naming the folder and how
// to get the files back.
import { useEffect, useState } from "react";
import { invoke } from "../bridge/invoke";
import { StatusLine, type Status } from "./StatusLine";

export function StartNotice() {
  const [status, setStatus] = useState<Status>(null);
  useEffect(() => {
    let live = true;
    invoke("data_home_info").then(
      (i) => {
        if (live && i.notice) setStatus({ ok: false, text: i.notice });
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  return <StatusLine status={status} field="start-notice" />;
}
