// The code editor from the app's own assets: the bundled Monaco, its workers built with the app,
// nothing loaded from the network.
import { loader } from "@monaco-editor/react";
import * as monaco from "monaco-editor";
import EditorWorker from "monaco-editor/editor/editor.worker.js?worker";
import CssWorker from "monaco-editor/language/css/css.worker.js?worker";
import HtmlWorker from "monaco-editor/language/html/html.worker.js?worker";
import JsonWorker from "monaco-editor/language/json/json.worker.js?worker";
import TsWorker from "monaco-editor/language/typescript/ts.worker.js?worker";

/** The worker for a language label. */
export function workerKind(label: string): "json" | "css" | "html" | "ts" | "editor" {
  if (label === "json") return "json";
  if (label === "css" || label === "scss" || label === "less") return "css";
  if (label === "html" || label === "handlebars" || label === "razor") return "html";
  if (label === "typescript" || label === "javascript") return "ts";
  return "editor";
}

self.MonacoEnvironment = {
  getWorker(_id: string, label: string) {
    switch (workerKind(label)) {
      case "json":
        return new JsonWorker();
      case "css":
        return new CssWorker();
      case "html":
        return new HtmlWorker();
      case "ts":
        return new TsWorker();
      default:
        return new EditorWorker();
    }
  },
};

loader.config({ monaco });

export { monaco };
