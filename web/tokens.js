// The call screen's tokens from a token server, as an app's web layer gets them from its own
// server: in development, the room service brevora-rooms (docs/server.md). A token typed into the
// form is used as it is and never renewed here. Tokens never go to a log or to storage.
export const DEFAULT_TOKEN_SERVER = "http://127.0.0.1:8090";
const TIMEOUT_MS = 15000;

// POSTs `body` as JSON to the server's `path`; resolves {token, expiresAt, room}, rejects with an
// Error that says why in words (never with the token).
async function post(server, path, body) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), TIMEOUT_MS);
  try {
    const response = await fetch(new URL(path, server), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
      credentials: "omit",
      cache: "no-store",
      signal: controller.signal,
    });
    let answer = null;
    try {
      answer = await response.json();
    } catch {
      // Said below.
    }
    if (!response.ok) throw new Error((answer && answer.error) || `HTTP status ${response.status}`);
    if (!answer || typeof answer.token !== "string" || !answer.token) {
      throw new Error("the answer holds no token");
    }
    return answer;
  } catch (error) {
    if (error.name === "AbortError") throw new Error("no answer in time");
    throw error;
  } finally {
    clearTimeout(timer);
  }
}

// A token for `user` in the app's channel.
export function issueToken(server, { appId, channel, user }) {
  return post(server, "/token", { appId, channel, user });
}

// A fresh token for the same grant as `token`; refused once it expired or was revoked.
export function renewToken(server, token) {
  return post(server, "/renew", { token });
}
