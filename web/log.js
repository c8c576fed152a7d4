// The live log: every event and every rejection (and each answer), newest first. Push tokens and
// channel tokens are shown only as their length. Each value shows as a bounded prefix of its JSON
// and the log keeps a bounded number of lines, so a value of megabytes costs what a small one does.
const SECRET_KEYS = new Set(["token", "pushKitToken"]);
const MAX_ENTRIES = 300;
const MAX_VALUE_CHARS = 500;
const MAX_LINE_CHARS = 800;
const MORE = "…";

// A recorded platform operation that carries a token (joinChannelByToken, renewToken, ...).
const carriesToken = (value) =>
  typeof value.op === "string" && /token/i.test(value.op) && Array.isArray(value.args);
const hidden = (text) => `(hidden, ${text.length} characters)`;

export function redact(value) {
  if (Array.isArray(value)) return value.map(redact);
  if (value === null || typeof value !== "object") return value;
  if (carriesToken(value)) {
    return { ...value, args: value.args.map((a) => (typeof a === "string" ? "(hidden)" : a)) };
  }
  const out = {};
  for (const [key, v] of Object.entries(value)) {
    out[key] = SECRET_KEYS.has(key) && typeof v === "string" && v !== "" ? hidden(v) : redact(v);
  }
  return out;
}

// The JSON text of `value` as redact() would show it, cut after `limit` characters. It reads the
// value only as far as it writes: a long string is sliced before it is escaped, and no copy of
// the value is made.
export function preview(value, limit = MAX_VALUE_CHARS) {
  const parts = [];
  let left = limit;
  const put = (text) => {
    if (left < 0) return false;
    if (text.length <= left) {
      parts.push(text);
      left -= text.length;
      return true;
    }
    parts.push(text.slice(0, left));
    left = -1;  // cut
    return false;
  };
  const string = (s) => put(JSON.stringify(s.length > left ? s.slice(0, left + 1) : s));
  const walk = (v) => {
    if (typeof v === "string") return string(v);
    if (typeof v === "bigint") return put(String(v));
    if (v === null || typeof v !== "object") return put(JSON.stringify(v) ?? "null");
    if (Array.isArray(v)) {
      if (!put("[")) return false;
      for (let i = 0; i < v.length; i++) {
        if ((i > 0 && !put(",")) || !walk(v[i])) return false;
      }
      return put("]");
    }
    const hideArgs = carriesToken(v);
    if (!put("{")) return false;
    let first = true;
    for (const key in v) {
      if (!Object.prototype.hasOwnProperty.call(v, key)) continue;
      if ((!first && !put(",")) || !string(key) || !put(":")) return false;
      first = false;
      let shown = v[key];
      if (SECRET_KEYS.has(key) && typeof shown === "string" && shown !== "") {
        shown = hidden(shown);
      } else if (hideArgs && key === "args") {
        shown = shown.map((a) => (typeof a === "string" ? "(hidden)" : a));
      }
      if (!walk(shown)) return false;
    }
    return put("}");
  };
  walk(value);
  return parts.join("") + (left < 0 ? MORE : "");
}

export class Log {
  constructor(list) {
    this.list = list;
    this.entries = [];  // {kind, text}, oldest first; read by tests
  }

  add(kind, text) {
    const line = text.length > MAX_LINE_CHARS ? text.slice(0, MAX_LINE_CHARS) + MORE : text;
    this.entries.push({ kind, text: line });
    if (this.entries.length > MAX_ENTRIES) this.entries.shift();
    const item = document.createElement("li");
    item.className = kind;
    const time = document.createElement("time");
    time.textContent = new Date().toLocaleTimeString();
    item.append(time, line);
    this.list.prepend(item);
    while (this.list.childElementCount > MAX_ENTRIES) this.list.lastElementChild.remove();
  }

  event(plugin, name, data) {
    this.add("event", `event ${plugin}.${name} ${preview(data)}`);
  }

  answer(plugin, method, data) {
    this.add("answer", `${plugin}.${method} resolved ${preview(data)}`);
  }

  rejection(plugin, method, error) {
    this.add("rejection", `${plugin}.${method} rejected: ${error.message} (${error.code})`);
  }

  clear() {
    this.entries = [];
    this.list.replaceChildren();
  }
}
