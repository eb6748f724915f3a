// The page's own title bar: brand, step counter and, where the system draws no window buttons of
// its own over the page, the window buttons.
import { useState } from "preact/hooks";
import { insideShell, windowAction } from "../bridge";
import { Arrows, Cross, Minus, Square } from "./icons";

function platform(): "mac" | "windows" | "other" {
  const text = typeof navigator === "undefined" ? "" : navigator.platform ?? "";
  if (text.includes("Mac")) return "mac";
  if (text.includes("Win")) return "windows";
  return "other";
}

export function TitleBar({ step }: { step: number }) {
  const [failed, setFailed] = useState(false);
  const shell = insideShell();
  const where = platform();
  const act = (name: "minimize" | "toggle_maximize" | "close") => {
    windowAction(name).catch(() => setFailed(true));
  };
  return (
    <header class={shell && where === "mac" ? "titlebar mac-titlebar" : "titlebar"} data-drag-region="">
      <div class="brand">
        <Arrows class="brand-icon" />
        <div class="brand-text">
          <strong>Vantrel</strong>
          <span>Daderized Migration</span>
        </div>
      </div>
      <span class="spacer" />
      {failed && (
        <span class="titlebar-error" role="alert">
          De vensteractie kon niet worden uitgevoerd.
        </span>
      )}
      <span class="step-counter">{`${step + 1} van 5`}</span>
      {shell && where === "windows" && (
        <div class="window-buttons" data-no-drag="">
          <button type="button" aria-label="Minimaliseren" onClick={() => act("minimize")}>
            <Minus />
          </button>
          <button type="button" aria-label="Maximaliseren of herstellen" onClick={() => act("toggle_maximize")}>
            <Square />
          </button>
          <button type="button" class="close" aria-label="Sluiten" onClick={() => act("close")}>
            <Cross />
          </button>
        </div>
      )}
    </header>
  );
}
