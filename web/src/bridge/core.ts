// The core's commands and events as the generated bindings type them, over the bridge. Every
// window talks to the core through these two, never by raw names.
import { commands, events } from "../bindings";
import { invoke, listen } from "./bridge";

export const core = commands(invoke);
export const on = events(listen);
