// A browser joins a Brevora call with Janus's own JavaScript client, as docs/server.md describes:
// a token from the room service (asked as the page of an allowed origin), the core token on every
// request, the same token to join the room. It sends the tone of its fake microphone and tells the
// test, every quarter second, where it stands and what it hears.
"use strict";

const params = new URLSearchParams(location.search);
const status = { stage: "starting", levels: null, errors: [] };

function tell() {
  fetch("/report", { method: "POST", body: JSON.stringify(status) }).catch(() => {});
}
setInterval(tell, 250);

function failed(what) {
  status.errors.push(String(what && what.message ? what.message : what));
  tell();
}

// The amplitude of `frequency` in `samples` (Goertzel); a full-scale sine gives 1.
function level(samples, frequency, rate) {
  const c = 2 * Math.cos((2 * Math.PI * frequency) / rate);
  let s1 = 0;
  let s2 = 0;
  for (const x of samples) {
    const s = x + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return (2 * Math.sqrt(Math.max(0, s1 * s1 + s2 * s2 - c * s1 * s2))) / samples.length;
}

function listen(track) {
  // Chromium hands a remote track's audio to Web Audio only while a media element plays it.
  const stream = new MediaStream([track]);
  const element = document.getElementById("heard");
  element.srcObject = stream;
  element.play().catch(failed);
  const context = new AudioContext({ sampleRate: 48000 });
  const analyser = context.createAnalyser();
  analyser.fftSize = 16384;  // about a third of a second
  context.createMediaStreamSource(stream).connect(analyser);
  const samples = new Float32Array(analyser.fftSize);
  setInterval(() => {
    analyser.getFloatTimeDomainData(samples);
    const tones = {};
    for (const f of params.get("tones").split(",")) tones[f] = level(samples, Number(f), 48000);
    status.levels = tones;
  }, 250);
}

async function token() {
  const answer = await fetch(params.get("rooms") + "/token", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({
      appId: params.get("appId"), channel: params.get("channel"), user: params.get("user"),
    }),
  });
  if (!answer.ok) throw new Error("no token: HTTP " + answer.status);
  return answer.json();
}

token().then(({ token, room }) => {
  status.stage = "token";
  Janus.init({
    debug: false,
    callback: () => {
      const janus = new Janus({
        server: params.get("janus"),
        token,
        error: failed,
        success: () => {
          status.stage = "session";
          let bridge = null;
          let offered = false;
          janus.attach({
            plugin: "janus.plugin.audiobridge",
            error: failed,
            success: (handle) => {
              bridge = handle;
              bridge.send({ message: { request: "join", room, display: params.get("user"), token } });
            },
            webrtcState: (up) => {
              if (up) status.stage = "media";
            },
            onmessage: (message, jsep) => {
              if (message.error_code) failed("the room refused: " + message.error_code);
              if (message.audiobridge === "joined" && !offered) {
                offered = true;
                status.stage = "joined";
                bridge.createOffer({
                  // The tone as it is: no processing that would take a steady tone for noise.
                  tracks: [{
                    type: "audio", recv: true,
                    capture: { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
                  }],
                  success: (offer) => bridge.send({ message: { request: "configure", muted: false }, jsep: offer }),
                  error: failed,
                });
              }
              if (jsep) bridge.handleRemoteJsep({ jsep, error: failed });
            },
            onremotetrack: (track, mid, on) => {
              if (on && track.kind === "audio") listen(track);
            },
          });
        },
      });
    },
  });
}).catch(failed);
