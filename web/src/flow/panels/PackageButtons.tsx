// Export and import of flow packages from the editor's bar. Export asks where
// through the save dialog (suggesting the output folder) and writes the canvas
// under the flow's name, naming the full path written; import
// asks for a file through the open dialog and hands the package's document to
// the editor, which replaces the canvas (asking first) and shows what the
// graph needs. Failures are the back end's texts.
import { failureText, invoke } from "../../bridge/invoke";
import { T, fmt } from "../../text/texts";
import type { FlowDoc } from "../../bridge/flowRecords";
import type { Report } from "../useFlowDocument";
import type { PackageImportResult } from "../../bridge/panelRecords";

export const PACKAGE_EXT = "vxlflow";

export function PackageButtons({ name, doc, report, onImported }: {
  name: string; doc(): FlowDoc; report: Report; onImported(r: PackageImportResult): void;
}) {
  const exportPackage = async () => {
    report(null);
    const title = name.trim() || T.flowUntitled;
    try {
      // Suggested in the data home's output folder, where a relative answer lands too.
      const home = await invoke("data_home_info").then((i) => i.home, () => null);
      const file = `${title}.${PACKAGE_EXT}`;
      const path = await invoke("plugin:dialog|save", {
        options: { defaultPath: home ? `${home}/output/${file}` : file, filters: [{ name: T.packageFilter, extensions: [PACKAGE_EXT] }] },
      });
      if (!path) return;
      const r = await invoke("flow_export_package", { path, name: title, doc: doc() });
      report({ ok: true, text: fmt(T.packageExported, r.path) });
    } catch (e) {
      report({ ok: false, text: failureText(e) });
    }
  };
  const importPackage = async () => {
    report(null);
    try {
      const picked = await invoke("plugin:dialog|open", {
        options: { filters: [{ name: T.flowFilterPackage, extensions: [PACKAGE_EXT] }] },
      });
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (!path) return;
      onImported(await invoke("flow_import_package", { path }));
    } catch (e) {
      report({ ok: false, text: failureText(e) });
    }
  };
  return (
    <>
      <button type="button" data-action="package-export" onClick={() => void exportPackage()}>{T.packageExport}</button>
      <button type="button" data-action="package-import" onClick={() => void importPackage()}>{T.packageImport}</button>
    </>
  );
}
