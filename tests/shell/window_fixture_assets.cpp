// A small stand-in for the embedded front end, for the window's tests and driver: an index that
// loads a module script with crossorigin, a statically imported module, a lazily imported chunk
// and a style sheet, as the real build does. The page lists the projects it gets from
// ListProjects/GetActiveProject in bright colours (so a screenshot shows whether it rendered),
// then, when the program binds "Next", runs the steps the test hands it: each step is the body of
// an async function whose value (or error) comes back with the request for the next step.
#include <map>
#include <string>

#include "shell/assets.h"

namespace orvex::shell {

namespace {

constexpr std::string_view kIndex = R"html(<!doctype html>
<html lang="ru">
<head>
<meta charset="utf-8">
<title>Орвекс</title>
<link rel="stylesheet" crossorigin href="./assets/style.css">
<script type="module" crossorigin src="./assets/main.js"></script>
</head>
<body>
<header><h1>Орвекс</h1><span id="status">загрузка</span></header>
<main><ul id="projects"></ul></main>
</body>
</html>
)html";

constexpr std::string_view kStyle = R"css(
body { margin: 0; font: 16px sans-serif; color: #f5f5f5; background: #17171c; }
header { display: flex; gap: 24px; align-items: center; padding: 16px 32px;
         background: linear-gradient(90deg, #3b82f6, #a855f7, #ec4899); }
h1 { margin: 0; font-size: 32px; }
#status { padding: 4px 12px; border-radius: 12px; background: #0f766e; }
ul { list-style: none; display: flex; flex-wrap: wrap; gap: 16px; padding: 32px; margin: 0; }
li { width: 200px; height: 120px; padding: 16px; border-radius: 16px; background: #f59e0b; color: #111; }
li.active { background: #22c55e; }
li:nth-child(3n) { background: #ef4444; }
)css";

constexpr std::string_view kBridge = R"js(
window.__bridgeLoaded = true;
export async function call(method, ...args) {
  const text = await window.webkit.messageHandlers.orvex.postMessage({ method, args });
  const reply = JSON.parse(text);
  if ('error' in reply) throw new Error(reply.error);
  return reply.result;
}
)js";

constexpr std::string_view kMain = R"js(
import { call } from './bridge.js';

window.__events = [];
window.__orvex = { emit(name, payload) { window.__events.push({ name, payload }); } };
window.__call = call;
window.__lazy = () => import('./lazy.js');
const AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;

async function render() {
  const projects = await call('ListProjects');
  const active = await call('GetActiveProject');
  const list = document.getElementById('projects');
  for (const p of projects) {
    const item = document.createElement('li');
    item.textContent = p.name + (p.directory ? ' — ' + p.directory : '');
    if (active && p.id === active.id) item.className = 'active';
    list.append(item);
  }
  const { label } = await window.__lazy();
  document.getElementById('status').textContent = label;
}

async function runSteps() {
  let previous = null;
  for (;;) {
    let step;
    try {
      step = await call('Next', previous);
    } catch (e) {
      return;  // a program without steps
    }
    if (step === null) return;
    try {
      previous = { value: await new AsyncFunction(step)() };
    } catch (e) {
      previous = { error: String((e && e.message) || e) };
    }
  }
}

render().catch((e) => { document.getElementById('status').textContent = String(e); }).finally(runSteps);
)js";

constexpr std::string_view kLazy = R"js(
export const label = 'готово';
export const value = 'lazy chunk';
)js";

const std::map<std::string_view, Asset>& assets() {
  static const std::map<std::string_view, Asset> table{
      {"index.html", {kIndex, "text/html; charset=utf-8"}},
      {"assets/style.css", {kStyle, "text/css; charset=utf-8"}},
      {"assets/main.js", {kMain, "text/javascript; charset=utf-8"}},
      {"assets/bridge.js", {kBridge, "text/javascript; charset=utf-8"}},
      {"assets/lazy.js", {kLazy, "text/javascript; charset=utf-8"}},
  };
  return table;
}

}  // namespace

std::optional<Asset> FindAsset(std::string_view path) {
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  auto it = assets().find(path);
  if (it == assets().end()) return std::nullopt;
  return it->second;
}

std::vector<std::string_view> AssetPaths() {
  std::vector<std::string_view> out;
  for (const auto& [path, asset] : assets()) out.push_back(path);
  return out;
}

}  // namespace orvex::shell
