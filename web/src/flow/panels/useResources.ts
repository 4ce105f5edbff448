// The dock's shared view of downloads and plugin installs: the activities
// reduced from their events, the refusal of the last start per id, and the
// counters that go up whenever a download or an install closes, so that the
// lists and the dependency check read themselves again. A start shows as
// running from its first event: a closing event may come before the reply.
import { useCallback, useEffect, useState } from "react";
import { failureText, invoke } from "../../bridge/invoke";
import { useEvent } from "../../bridge/useEvent";
import { type Activities, reduceModelEvent, reducePluginEvent, seedRunning } from "./progress";
import type { ModelDownloadProgress, PluginInstallProgress } from "../../bridge/panelRecords";

const closing = (phase: string) => phase === "done" || phase === "cancelled" || phase === "error";

export function useResources(onPluginInstalled: () => void) {
  const [downloads, setDownloads] = useState<Activities>({});
  const [installs, setInstalls] = useState<Activities>({});
  const [refusals, setRefusals] = useState<Record<string, string>>({});
  const [modelsChanged, setModelsChanged] = useState(0);
  const [pluginsChanged, setPluginsChanged] = useState(0);

  useEvent<ModelDownloadProgress>("flow://model", (e) => {
    setDownloads((s) => reduceModelEvent(s, e));
    if (closing(e.phase)) setModelsChanged((n) => n + 1);
  });
  useEvent<PluginInstallProgress>("flow://plugin", (e) => {
    setInstalls((s) => reducePluginEvent(s, e));
    if (closing(e.phase)) setPluginsChanged((n) => n + 1);
    if (e.phase === "done") onPluginInstalled();
  });

  useEffect(() => {
    invoke("flow_list_model_downloads").then((ids) => setDownloads((s) => seedRunning(s, ids)), () => {});
  }, []);

  const refuse = (key: string, text: string | null) =>
    setRefusals((r) => {
      const next = { ...r };
      if (text === null) delete next[key];
      else next[key] = text;
      return next;
    });

  const download = useCallback((id: string) => {
    refuse(`model:${id}`, null);
    invoke("flow_download_model", { modelId: id }).catch((e) => refuse(`model:${id}`, failureText(e)));
  }, []);
  const cancelDownload = useCallback((id: string) => {
    void invoke("flow_cancel_model_download", { modelId: id }).catch(() => {});
  }, []);
  const install = useCallback((name: string) => {
    refuse(`plugin:${name}`, null);
    invoke("flow_install_plugin", { name }).catch((e) => refuse(`plugin:${name}`, failureText(e)));
  }, []);
  const cancelInstall = useCallback((name: string) => {
    void invoke("flow_cancel_plugin_install", { name }).catch(() => {});
  }, []);

  return {
    downloads, installs, modelsChanged, pluginsChanged, download, cancelDownload, install, cancelInstall,
    modelRefusal: (id: string) => refusals[`model:${id}`] ?? null,
    pluginRefusal: (name: string) => refusals[`plugin:${name}`] ?? null,
  };
}

export type Resources = ReturnType<typeof useResources>;
