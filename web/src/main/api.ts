// The core's commands and events, through the generated bindings and the bridge.
import { commands, type Events } from "../bindings";
import { invoke, listen } from "../bridge/bridge";

export const api = commands(<T>(name: string, args: Record<string, unknown>) => invoke<T>(name, args));

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

// A command of a feature this build leaves out answers with this prefix.
export function isUnavailable(e: unknown): boolean {
  return errorText(e).startsWith("Not available in this build");
}

// Listeners that end with the page that made them.
export class Scope {
  private offs: (() => void)[] = [];
  private timers: number[] = [];
  alive = true;
  on<K extends keyof Events>(name: K, cb: (payload: Events[K]) => void): void;
  on<T = unknown>(name: string, cb: (payload: T) => void): void;
  on(name: string, cb: (payload: unknown) => void): void {
    this.offs.push(listen(name, (p) => {
      if (this.alive) cb(p);
    }));
  }
  every(ms: number, cb: () => void): void {
    this.timers.push(window.setInterval(() => this.alive && cb(), ms));
  }
  end(): void {
    this.alive = false;
    for (const off of this.offs) off();
    for (const t of this.timers) window.clearInterval(t);
    this.offs = [];
    this.timers = [];
  }
}
