// The page side of the shell's bridge: invoke(name, args) answers with a promise, listen()
// hears the events the core pushes. The shell injects window.__BF__ before any page script
// runs; a page opened elsewhere (a plain browser) gets a bridge that refuses every command.
type Listener = (payload: unknown) => void;

interface ShellBridge {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(name: string, listener: Listener): () => void;
}

declare global {
  interface Window {
    __BF__?: ShellBridge;
  }
}

const offline: ShellBridge = {
  invoke: (name) => Promise.reject(new Error(`no shell to run ${name}`)),
  listen: () => () => {},
};

function bridge(): ShellBridge {
  return window.__BF__ ?? offline;
}

// An optional argument left out is sent as null: the core reads every declared key, and
// JSON would drop an undefined one.
function wire(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(args)) out[k] = v === undefined ? null : v;
  return out;
}

export function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridge().invoke(name, wire(args)) as Promise<T>;
}

export function listen<T>(name: string, listener: (payload: T) => void): () => void {
  return bridge().listen(name, listener as Listener);
}
