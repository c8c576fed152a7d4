// TypeScript declarations of the plugins the Brevora shell gives its web layer.
// Every method returns a Promise that resolves with the answer's object or rejects with a
// ShellError carrying `message` and `code`.

/** Codes with which the shell itself may reject any call. */
export type ShellErrorCode =
  /** Not JSON, nested deeper than 64 levels, options that are not an object; a listener call
   *  without eventName (removeListener also without listenerId). */
  | "invalid_message"
  /** No plugin of that name. */
  | "unknown_plugin"
  /** The plugin offers no method of that name. */
  | "unknown_method"
  /** The native method failed unexpectedly. */
  | "native_error"
  /** The window dropped the call, or its answer could not be read. */
  | "bridge_error"
  /** The options cannot be sent as JSON (a BigInt, a cycle, a throwing toJSON); nothing was
   *  sent. Also BrevoraRtc.join's code for missing arguments. */
  | "invalid_options";

/** Codes of BrevoraRtc.join, besides the shell's own. */
export type JoinErrorCode =
  | "invalid_options"
  | `agora_${number}`
  | "agora_unavailable"
  | "join_cancelled";

/** Codes of BrevoraRtc.startIncomingRingtone, besides the shell's own. */
export type RingtoneErrorCode = "ringtone_start_failed";

/** Codes of the Simulator's methods, besides the shell's own. */
export type SimulatorErrorCode = "invalid_sim" | "sim_timeout" | "sim_failed";

export type AnyErrorCode = ShellErrorCode | JoinErrorCode | RingtoneErrorCode | SimulatorErrorCode;

export interface ShellError extends Error {
  /** A short lower_snake_case token for programs: one of AnyErrorCode, e.g.
   *  "invalid_options", "agora_-2". */
  code: AnyErrorCode;
  /** The underlying error, when the native side attached one (ringtone_start_failed). */
  data?: { domain: string; code: number; localizedDescription: string };
}

/** Returned by addListener: a Promise of the handle that is itself a handle. */
export interface PluginListenerHandle {
  remove(): Promise<void>;
}
export type ListenerRegistration = Promise<PluginListenerHandle> & PluginListenerHandle;

// ---- BrevoraRtc ----

export interface JoinOptions {
  /** Required, non-empty. */
  appId: string;
  /** Required, non-empty. */
  channel: string;
  /** The user account; required, non-empty. */
  uid: string;
  /** The channel token the app's server gave for this user in this channel (docs/server.md);
   *  empty when missing. A server-issued token's expiry is read from it: see
   *  rtcTokenWillExpire. */
  token?: string;
}

/** A call ringing or answered on the system call screen. */
export interface IncomingCall {
  callId: string;
  /** The caller's text as the call screen shows it: one line, at most 64 characters. */
  callerName: string;
  state: "ringing" | "answered";
}

export interface MonitorState {
  supported: boolean;
  monitoring: boolean;
  /** Hex text of the VoIP push token, empty until one arrived. Never log it. */
  pushKitToken: string;
  /** The calls ringing or answered now, oldest first. */
  calls: IncomingCall[];
}

/** "missed": the call rang out, its caller gave up, or its push came too late. */
export type CallActionKind = "answer" | "decline" | "missed";

export interface CallAction {
  callId: string;
  action: CallActionKind;
  /** "" for answer and decline; the caller's text for missed. */
  caller: string;
  /** The caller's text as the call screen shows it. */
  callerName: string;
}

/** The reasons reportCallEnded knows; any other text ends the call as "remoteEnded". */
export type CallEndReason = "remoteEnded" | "unanswered" | "declined" | "failed";

export type ConnectionStateName =
  | "disconnected" | "connecting" | "connected" | "reconnecting" | "failed";

export type AudioDeviceName = "microphone" | "speaker";
export type AudioDeviceStateName = "stalled" | "working";

/** Why a participant is no longer in the call: 0 they left, 1 they were dropped. */
export type UserOfflineReason = 0 | 1;

export interface BrevoraRtcEvents {
  rtcConnectionState: { state: ConnectionStateName; reason: number };
  /**
   * Another participant is in the call (also each one already there once join resolved); uid is
   * the account they joined with.
   */
  rtcUserJoined: { uid: string };
  /** A participant left: reason 0 they left, 1 they were dropped (removed by the room's admin). */
  rtcUserOffline: { uid: string; reason: UserOfflineReason };
  /** A sound device of the call stopped (the microphone gives no sound, the speaker takes none)
   *  or works again. The call goes on meanwhile; a stalled device is reopened by itself. */
  rtcAudioDeviceState: { device: AudioDeviceName; state: AudioDeviceStateName };
  callAction: CallAction;
  pushKitToken: { token: string; type: "voip" };
  pushKitTokenInvalidated: Record<string, never>;
  callKitAudioActivated: Record<string, never>;
  callKitAudioDeactivated: Record<string, never>;
  incomingCalls: { calls: IncomingCall[] };
  /** The call's token expires in `expiresInMs` (at most 30000; 0 when it already has): get a
   *  fresh one from the app's server and hand it to renewToken. Once per token, and only for
   *  tokens whose expiry the engine can read (server-issued ones). */
  rtcTokenWillExpire: { expiresInMs: number };
}

type Empty = Record<string, never>;

export interface BrevoraRtcPlugin {
  /** Resolves {granted}, at once or after the system's prompt. The call's microphone opens only
   *  once granted (also when granted during a call); until then the call sends silence. */
  requestMicrophonePermission(): Promise<{ granted: boolean }>;
  /** Resolves when the engine reports the join. Rejects (JoinErrorCode) "invalid_options" when
   *  appId, channel or uid is missing or empty, "agora_<n>" when the engine refuses or reports
   *  an error, "agora_unavailable" when no engine can be created, "join_cancelled" when leave or
   *  another join comes before the engine confirmed this one. */
  join(options: JoinOptions): Promise<Empty>;
  leave(): Promise<Empty>;
  /** Missing `muted` means false. */
  setMuted(options?: { muted?: boolean }): Promise<Empty>;
  /** Silences playback; missing `muted` means false. */
  setSpeakerMuted(options?: { muted?: boolean }): Promise<Empty>;
  /** Missing `on` means true. */
  setSpeakerphoneOn(options?: { on?: boolean }): Promise<Empty>;
  /** 0 to 100 (clamped); a missing or fractional value means 100. */
  setVolume(options?: { volume?: number }): Promise<Empty>;
  /** Hands a fresh token to the call: the live session and every later rejoin use it. Without a
   *  token nothing is renewed. */
  renewToken(options?: { token?: string }): Promise<Empty>;
  /** Rejects "ringtone_start_failed" when playback cannot start, with the underlying error in
   *  `data`. */
  startIncomingRingtone(): Promise<Empty>;
  stopIncomingRingtone(): Promise<Empty>;
  startCallMonitor(): Promise<MonitorState>;
  stopCallMonitor(): Promise<Empty>;
  getCallMonitorState(): Promise<MonitorState>;
  /** The oldest pending call action, or {} when none is pending. */
  consumeCallAction(): Promise<CallAction | Empty>;
  reportCallEnded(options?: { callId?: string; reason?: CallEndReason | string }): Promise<Empty>;
  /** Answers the ringing call of that id as the system call screen's Answer does; its "answer"
   *  call action follows. `ringing` is false (and nothing happens) when no such call rings. */
  answerCall(options?: { callId?: string }): Promise<{ ringing: boolean }>;

  addListener<E extends keyof BrevoraRtcEvents>(
    eventName: E, listener: (data: BrevoraRtcEvents[E]) => void): ListenerRegistration;
  removeAllListeners(): Promise<void>;
}

// ---- App (the shell's own plugin) ----

export interface AppPlugin {
  /**
   * The URL that started the application, if any, to a page that asks before it listens for
   * "appUrlOpen"; a page that listened first got it as the first "appUrlOpen" instead.
   */
  getLaunchUrl(): Promise<{ url?: string }>;
  addListener(eventName: "appUrlOpen", listener: (data: { url: string }) => void): ListenerRegistration;
  removeAllListeners(): Promise<void>;
}

// ---- Simulator (only with `brevora --simulated`) ----

/** One method per sim command of the headless driver; each resolves {result} or rejects with a
 *  SimulatorErrorCode ("invalid_sim" for arguments missing, of another kind or out of range). */
export interface SimulatorPlugin {
  [command: string]: ((args?: Record<string, unknown>) => Promise<{ result: unknown }>) | unknown;
}

export interface Shell {
  /** The app's own origin; only its documents reach plugins. */
  readonly origin: string;
  readonly plugins: {
    readonly BrevoraRtc: BrevoraRtcPlugin;
    readonly App: AppPlugin;
    readonly Simulator?: SimulatorPlugin;
  };
  isPluginAvailable(name: string): boolean;
  /** The raw call every plugin method makes; rejects "unknown_plugin" or "unknown_method" for
   *  names that reach nothing. */
  call(plugin: string, method: string, options?: Record<string, unknown>): Promise<Record<string, unknown>>;
}

declare global {
  interface Window {
    readonly Shell: Shell;
  }
}
