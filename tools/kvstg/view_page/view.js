// The page of kvstg view: a tree of the file's storages and streams, the
// chosen element's details, its bytes in hex, its property sets, and a
// picture it holds. Everything comes from the viewer's API beside this page
// (api/...); names and values are put into the page as text, never as markup.
"use strict";

const PAGE = 500;         // entries of a storage fetched at a time
const HEX_LINES = 32;     // lines of 16 bytes shown at once
const HEX_CHUNK = 65536;  // bytes fetched at a time

const $ = (id) => document.getElementById(id);

async function api(name, params) {
  const query = new URLSearchParams(params || {}).toString();
  const response = await fetch("api/" + name + (query ? "?" + query : ""));
  const type = response.headers.get("Content-Type") || "";
  if (!response.ok) {
    let message = response.status + " " + response.statusText;
    if (type.startsWith("application/json")) message = (await response.json()).error || message;
    throw new Error(message);
  }
  return type.startsWith("application/json") ? response.json() : response.arrayBuffer();
}

function element(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = text;
  if (className) node.className = className;
  return node;
}

function childPath(parent, name) { return parent === "" ? name : parent + "/" + name; }

function sizeText(bytes) {
  if (bytes === null || bytes === undefined) return "";
  if (bytes < 1024) return bytes + " B";
  const units = ["KiB", "MiB", "GiB", "TiB"];
  let value = bytes / 1024, unit = 0;
  while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit++; }
  return value.toFixed(value < 10 ? 1 : 0) + " " + units[unit];
}

function showError(where, error) {
  where.replaceChildren(element("p", error.message, "error"));
}

// ---- The tree -------------------------------------------------------------

const tree = $("tree");
let chosen = null;  // the selected tree item

function treeItem(path, entry) {
  const item = element("li");
  item.setAttribute("role", "treeitem");
  item.tabIndex = -1;
  item.dataset.path = path;
  item.dataset.type = entry.type;
  item.className = "kind-" + entry.type;
  const row = element("span", null, "row");
  row.append(element("span", null, "twisty"), element("span", entry.name, "name"));
  if (entry.type === "stream") row.append(element("span", sizeText(entry.size), "size"));
  item.append(row);
  if (entry.type === "storage") item.setAttribute("aria-expanded", "false");
  item.setAttribute("aria-selected", "false");
  row.addEventListener("click", () => {
    choose(item);
    if (entry.type === "storage" && item !== tree.firstElementChild) toggle(item);
  });
  return item;
}

// Appends the next page of a storage's entries below `item` (the list of the
// root's children is `tree` itself).
async function loadMore(item, group) {
  const from = Number(group.dataset.loaded || 0);
  const listing = await api("list", { path: item.dataset.path, from: from, count: PAGE });
  const more = group.querySelector(":scope > .more");
  if (more) more.remove();
  for (const entry of listing.entries) group.append(treeItem(childPath(item.dataset.path, entry.name), entry));
  const loaded = from + listing.entries.length;
  group.dataset.loaded = loaded;
  if (loaded < listing.total) {
    const rest = element("li", null, "more");
    rest.setAttribute("role", "treeitem");
    rest.tabIndex = -1;
    rest.dataset.more = "1";
    rest.append(element("span", "\u2026 " + (listing.total - loaded) + " more", "row"));
    rest.addEventListener("click", () => loadMore(item, group));
    group.append(rest);
  }
  return listing;
}

async function expand(item) {
  if (item.getAttribute("aria-expanded") !== "false") return;
  let group = item.querySelector(":scope > ul");
  if (!group) {
    group = element("ul");
    group.setAttribute("role", "group");
    item.append(group);
    try {
      await loadMore(item, group);
    } catch (error) {
      group.replaceChildren(element("li", error.message, "error"));
    }
  }
  group.hidden = false;
  item.setAttribute("aria-expanded", "true");
}

function collapse(item) {
  const group = item.querySelector(":scope > ul");
  if (group) group.hidden = true;
  if (item.getAttribute("aria-expanded") === "true") item.setAttribute("aria-expanded", "false");
}

function toggle(item) {
  if (item.getAttribute("aria-expanded") === "true") collapse(item); else expand(item);
}

function visibleItems() {
  return [...tree.querySelectorAll('[role="treeitem"]')].filter((item) => item.offsetParent !== null);
}

function focusItem(item) {
  if (!item) return;
  for (const other of tree.querySelectorAll('[tabindex="0"]')) other.tabIndex = -1;
  item.tabIndex = 0;
  item.focus();
  item.scrollIntoView({ block: "nearest" });
}

// Keyboard: up and down move, right opens (or goes in), left closes (or goes
// up), Home and End go to the ends, Enter and Space choose.
tree.addEventListener("keydown", async (event) => {
  const item = event.target.closest('[role="treeitem"]');
  if (!item) return;
  const items = visibleItems();
  const at = items.indexOf(item);
  const storage = item.dataset.type === "storage";
  switch (event.key) {
    case "ArrowDown": focusItem(items[at + 1]); break;
    case "ArrowUp": focusItem(items[at - 1]); break;
    case "Home": focusItem(items[0]); break;
    case "End": focusItem(items[items.length - 1]); break;
    case "ArrowRight":
      if (storage && item.getAttribute("aria-expanded") === "false") await expand(item);
      else if (storage) focusItem(visibleItems()[visibleItems().indexOf(item) + 1]);
      break;
    case "ArrowLeft":
      if (storage && item.getAttribute("aria-expanded") === "true" && item !== tree.firstElementChild) collapse(item);
      else focusItem(item.parentElement.closest('[role="treeitem"]'));
      break;
    case "Enter":
    case " ":
      if (item.dataset.more) item.click(); else choose(item);
      break;
    default: return;
  }
  event.preventDefault();
});

// ---- The chosen element ---------------------------------------------------

function choose(item) {
  if (item.dataset.more) return;
  if (chosen) chosen.setAttribute("aria-selected", "false");
  chosen = item;
  item.setAttribute("aria-selected", "true");
  focusItem(item);
  show(item.dataset.path);
}

function timeText(iso, filetime) {
  return iso ? iso + "  (FILETIME " + filetime + ")" : "not set";
}

let shownPath = null;

async function show(path) {
  shownPath = path;
  delete $("element").dataset.shown;
  const details = $("details").tBodies[0];
  details.replaceChildren();
  $("actions").replaceChildren();
  $("tabs").hidden = true;
  for (const pane of ["bytes", "properties", "picture"]) $(pane).hidden = true;
  $("element-name").textContent = path === "" ? "/" : path;
  let entry;
  try {
    entry = await api("entry", { path: path });
  } catch (error) {
    showError(details, error);
    return;
  }
  if (shownPath !== path) return;
  const row = (label, value) => {
    const tr = element("tr");
    tr.append(element("th", label), element("td", value));
    details.append(tr);
  };
  row("Type", path === "" ? "root storage" : entry.type);
  if (entry.size !== null) row("Size", entry.size + " bytes" + (entry.size >= 1024 ? " (" + sizeText(entry.size) + ")" : ""));
  row("Class", entry.clsid ? entry.clsid + (entry.class_name ? "  " + entry.class_name : "") : "none");
  row("State bits", "0x" + entry.state.toString(16).toUpperCase().padStart(8, "0"));
  row("Created", timeText(entry.ctime, entry.ctime_filetime));
  row("Modified", timeText(entry.mtime, entry.mtime_filetime));
  const tabs = { bytes: entry.type === "stream", properties: entry.type !== "stream", picture: !!entry.picture };
  if (entry.picture) {
    row("Picture", entry.picture.kind + ", " + (entry.picture.width_himetric / 100).toFixed(2) + " \u00d7 " +
        (entry.picture.height_himetric / 100).toFixed(2) + " mm");
  }
  if (entry.type === "stream") {
    const link = element("a", "Download the bytes");
    link.href = "api/download?" + new URLSearchParams({ path: path });
    link.setAttribute("download", "");
    $("actions").append(link);
  }
  $("tabs").hidden = false;
  for (const [name, on] of Object.entries(tabs)) $("tab-" + name).hidden = !on;
  selectTab(["picture", "bytes", "properties"].find((name) => tabs[name]), entry);
  $("element").dataset.shown = path;
}

let shownEntry = null;

function selectTab(name, entry) {
  if (entry) shownEntry = entry;
  for (const tab of ["bytes", "properties", "picture"]) {
    $("tab-" + tab).setAttribute("aria-selected", String(tab === name));
    $(tab).hidden = tab !== name;
  }
  if (name === "bytes") hex.open(shownEntry.path, shownEntry.size);
  if (name === "properties") showProperties(shownEntry.path);
  if (name === "picture") showPicture(shownEntry);
}

for (const tab of ["bytes", "properties", "picture"]) $("tab-" + tab).addEventListener("click", () => selectTab(tab));

// ---- Bytes ------------------------------------------------------------------

// Any size: only the lines on screen are drawn, from chunks fetched as they
// come into view; the position is a line number, not a scroll height.
const hex = {
  path: null, size: 0, line: 0, chunks: new Map(),
  lines() { return Math.ceil(this.size / 16); },
  open(path, size) {
    this.path = path; this.size = size; this.line = 0; this.chunks.clear();
    $("hex-scroll").max = String(Math.max(0, this.lines() - HEX_LINES));
    $("hex-scroll").value = "0";
    this.draw();
  },
  async chunk(index) {
    if (!this.chunks.has(index)) {
      this.chunks.set(index, api("bytes", { path: this.path, offset: index * HEX_CHUNK, length: HEX_CHUNK })
        .then((bytes) => new Uint8Array(bytes)));
      if (this.chunks.size > 64) this.chunks.delete(this.chunks.keys().next().value);
    }
    return this.chunks.get(index);
  },
  go(line) {
    this.line = Math.max(0, Math.min(line, Math.max(0, this.lines() - HEX_LINES)));
    $("hex-scroll").value = String(this.line);
    this.draw();
  },
  async draw() {
    const path = this.path, first = this.line * 16, last = Math.min(this.size, first + HEX_LINES * 16);
    const out = [];
    try {
      const bytes = new Uint8Array(last - first);
      for (let at = first; at < last;) {
        const index = Math.floor(at / HEX_CHUNK);
        const chunk = await this.chunk(index);
        const from = at - index * HEX_CHUNK, n = Math.min(chunk.length - from, last - at);
        if (n <= 0) break;
        bytes.set(chunk.subarray(from, from + n), at - first);
        at += n;
      }
      if (path !== this.path) return;
      const width = this.size > 0xFFFFFFFF ? 12 : 8;
      for (let line = 0; line * 16 < bytes.length; line++) {
        const piece = bytes.subarray(line * 16, line * 16 + 16);
        let hexText = "", text = "";
        for (let i = 0; i < 16; i++) {
          hexText += i < piece.length ? piece[i].toString(16).padStart(2, "0") : "  ";
          hexText += i % 2 === 1 ? " " : "";
          text += i < piece.length ? (piece[i] >= 0x20 && piece[i] < 0x7F ? String.fromCharCode(piece[i]) : ".") : "";
        }
        out.push((first + line * 16).toString(16).padStart(width, "0") + ": " + hexText + " " + text);
      }
      $("hex").textContent = this.size === 0 ? "(an empty stream)" : out.join("\n");
      $("hex-where").textContent = "bytes " + first + "\u2013" + Math.max(first, last - 1) + " of " + this.size;
    } catch (error) {
      $("hex").textContent = "";
      $("hex-where").replaceChildren(element("span", error.message, "error"));
    }
  },
};

$("hex-scroll").addEventListener("input", (event) => hex.go(Number(event.target.value)));
$("hex").addEventListener("wheel", (event) => { event.preventDefault(); hex.go(hex.line + Math.sign(event.deltaY) * 3); },
                          { passive: false });
$("hex").addEventListener("keydown", (event) => {
  const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: HEX_LINES, PageUp: -HEX_LINES };
  if (event.key in moves) hex.go(hex.line + moves[event.key]);
  else if (event.key === "Home") hex.go(0);
  else if (event.key === "End") hex.go(hex.lines());
  else return;
  event.preventDefault();
});
$("hex-go").addEventListener("click", () => {
  const text = $("hex-offset").value.trim();
  const offset = /^0x[0-9a-f]+$/i.test(text) ? parseInt(text, 16) : Number(text);
  if (Number.isFinite(offset) && offset >= 0) hex.go(Math.floor(offset / 16));
});

// ---- Properties and pictures ---------------------------------------------------

function valueText(value) {
  if (value === null) return "\u2014";
  return typeof value === "string" ? value : JSON.stringify(value);
}

async function showProperties(path) {
  const pane = $("properties");
  pane.replaceChildren(element("p", "Reading the property sets\u2026"));
  let answer;
  try {
    answer = await api("properties", { path: path });
  } catch (error) {
    showError(pane, error);
    return;
  }
  pane.replaceChildren();
  const sets = new Map();
  for (const p of answer.properties) {
    const key = p.set + " " + p.section;
    if (!sets.has(key)) sets.set(key, []);
    sets.get(key).push(p);
  }
  if (sets.size === 0 && answer.failures.length === 0) pane.append(element("p", "No property sets here."));
  for (const properties of sets.values()) {
    const p0 = properties[0];
    pane.append(element("h3", p0.set + "  " + p0.section + (p0.codepage ? "  (code page " + p0.codepage + ")" : "")));
    const table = element("table");
    table.className = "property-set";
    table.dataset.set = p0.set;
    table.dataset.section = p0.section;
    const head = element("tr");
    for (const title of ["PROPID", "Name", "Type", "Value"]) head.append(element("th", title));
    table.append(head);
    for (const p of properties) {
      const tr = element("tr");
      tr.dataset.propid = p.propid;
      tr.append(element("td", String(p.propid)), element("td", p.name === null ? "" : p.name), element("td", p.type),
                element("td", valueText(p.value)));
      table.append(tr);
    }
    pane.append(table);
  }
  for (const failure of answer.failures) pane.append(element("p", failure, "error"));
}

function showPicture(entry) {
  const pane = $("picture");
  pane.replaceChildren();
  if (!entry.picture) return;
  if (!entry.picture.preview) {
    pane.append(element("p", "A " + entry.picture.kind + " of " + entry.size + " bytes (not shown here)."));
    return;
  }
  const image = element("img");
  image.alt = "the picture in " + entry.path;
  image.src = "api/picture?" + new URLSearchParams({ path: entry.path });
  pane.append(image);
}

// ---- Search -------------------------------------------------------------------

$("search").addEventListener("submit", async (event) => {
  event.preventDefault();
  const text = $("search-text").value.trim();
  if (!text) return;
  const list = $("matches");
  list.replaceChildren();
  $("tree").hidden = true;
  $("search-results").hidden = false;
  try {
    const found = await api("search", { text: text, limit: 200 });
    for (const match of found.matches) {
      const item = element("li", null, "kind-" + match.type);
      const row = element("span", match.path, "row");
      row.tabIndex = 0;
      row.addEventListener("click", () => reveal(match.path));
      row.addEventListener("keydown", (e) => { if (e.key === "Enter") reveal(match.path); });
      item.append(row);
      list.append(item);
    }
    if (found.matches.length === 0) list.append(element("li", "nothing by that name"));
    if (found.more) list.append(element("li", "\u2026 and more: say more of the name"));
  } catch (error) {
    showError(list, error);
  }
});

$("search-close").addEventListener("click", () => {
  $("search-results").hidden = true;
  $("tree").hidden = false;
});

// Opens the storages on the way to `path` in the tree and chooses it.
async function reveal(path) {
  $("search-results").hidden = true;
  $("tree").hidden = false;
  const names = path.split("/");
  let item = tree.firstElementChild;
  for (let depth = 0; depth < names.length; depth++) {
    await expand(item);
    const want = names.slice(0, depth + 1).join("/");
    const group = item.querySelector(":scope > ul");
    let next;
    while (!(next = [...group.children].find((child) => child.dataset.path === want))) {
      if (!group.querySelector(":scope > .more")) break;
      await loadMore(item, group);
    }
    if (!next) break;
    item = next;
  }
  choose(item);
}

// ---- Start ------------------------------------------------------------------

async function start() {
  const started = performance.now();
  try {
    const file = await api("file");
    document.title = file.file + " \u2014 kvstg view";
    $("file-name").textContent = file.file;
    $("file-facts").textContent = file.bytes + " bytes" + (file.root.class_name ? ", " + file.root.class_name : "");
    const root = treeItem("", { name: "/", type: "storage" });
    root.tabIndex = 0;
    tree.append(root);
    await expand(root);
    choose(root);
    document.body.dataset.rootShownMs = String(Math.round(performance.now() - started));
  } catch (error) {
    showError($("tree"), error);
    return;
  }
  // The structural check reads the whole file: after the tree is there.
  try {
    showCheck(await api("check"));
  } catch (error) {
    showCheck({ problems: [], warnings: [], check_failed: error.message });
  }
  document.body.dataset.checked = "1";
}

function showCheck(found) {
  const check = $("check");
  if (!found.problems.length && !found.warnings.length && !found.check_failed) return;
  check.hidden = false;
  const bad = found.problems.length || found.check_failed;
  check.className = bad ? "problems" : "warnings";
  check.append(element("strong", bad ? "The file has problems:" : "Remarks on the file:"));
  const list = element("ul");
  for (const line of [found.check_failed, ...found.problems, ...found.warnings].filter(Boolean)) {
    list.append(element("li", line));
  }
  check.append(list);
}

// A sign of life while the page is open, and a word when it goes, so the
// viewer can stop once nobody looks.
setInterval(() => fetch("api/alive").catch(() => {}), 5000);
window.addEventListener("pagehide", () => fetch("api/closed", { keepalive: true }).catch(() => {}));

start();
