import "./bridge";
// The language and theme are read and applied before the first render.
import "./stores/localeThemeStore";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import "./index.css";
import { appWindow } from "./bridge";
import { keepKeysBeforeClick } from "./lib/keysBeforeClick";

const container = document.getElementById("root");
if (!container) throw new Error("The page has no #root element");

keepKeysBeforeClick(document, appWindow.keyBeforePress);

createRoot(container).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
