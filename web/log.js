// The live log: every event and every rejection (and each answer), newest first. Push tokens and
// channel tokens are shown only as their length.
const SECRET_KEYS = new Set(["token", "pushKitToken"]);
const MAX_ENTRIES = 300;

export function redact(value) {
  if (Array.isArray(value)) return value.map(redact);
  if (value === null || typeof value !== "object") return value;
  // A recorded platform operation that carries a token (joinChannelByToken, renewToken, ...).
  if (typeof value.op === "string" && /token/i.test(value.op) && Array.isArray(value.args)) {
    return { ...value, args: value.args.map((a) => (typeof a === "string" ? "(hidden)" : a)) };
  }
  const out = {};
  for (const [key, v] of Object.entries(value)) {
    out[key] = SECRET_KEYS.has(key) && typeof v === "string" && v !== ""
      ? `(hidden, ${v.length} characters)` : redact(v);
  }
  return out;
}

export class Log {
  constructor(list) {
    this.list = list;
    this.entries = [];  // {kind, text}, oldest first; read by tests
  }

  add(kind, text) {
    this.entries.push({ kind, text });
    if (this.entries.length > MAX_ENTRIES) this.entries.shift();
    const item = document.createElement("li");
    item.className = kind;
    const time = document.createElement("time");
    time.textContent = new Date().toLocaleTimeString();
    item.append(time, text);
    this.list.prepend(item);
    while (this.list.childElementCount > MAX_ENTRIES) this.list.lastElementChild.remove();
  }

  event(plugin, name, data) {
    this.add("event", `event ${plugin}.${name} ${JSON.stringify(redact(data))}`);
  }

  answer(plugin, method, data) {
    this.add("answer", `${plugin}.${method} resolved ${JSON.stringify(redact(data))}`);
  }

  rejection(plugin, method, error) {
    this.add("rejection", `${plugin}.${method} rejected: ${error.message} (${error.code})`);
  }

  clear() {
    this.entries = [];
    this.list.replaceChildren();
  }
}
