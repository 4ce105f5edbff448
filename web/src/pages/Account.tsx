// The account page: what this installation is (product name and version)
// and where its data lives.
import { useEffect, useState } from "react";
import { invoke } from "../bridge/invoke";
import { T } from "../text/texts";

export function Account() {
  const [version, setVersion] = useState<string | null>(null);
  const [home, setHome] = useState<string | null>(null);
  useEffect(() => {
    invoke("plugin:app|version").then(setVersion, () => setVersion(null));
    invoke("data_home_info").then((i) => setHome(i.home), () => setHome(null));
  }, []);
  return (
    <section className="vx-page" data-page="account">
      <h1>{T.accountTitle}</h1>
      <section className="vx-card">
        <p className="vx-line" data-field="product">{T.productName}</p>
        <p className="vx-line" data-field="version">{T.currentVersionPrefix}{version ?? T.dataHomeUnknown}</p>
        <p className="vx-line" data-field="data-home">
          {T.dataHomeCurrent}<span className="vx-path">{home ?? T.dataHomeUnknown}</span>
        </p>
      </section>
    </section>
  );
}
