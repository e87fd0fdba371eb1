// The host editor's connection section: protocol, host name and port, user name, and what the
// chosen protocol adds (the plain-FTP warning, implicit TLS for FTPS).

import type { RefObject } from "react";
import type { Protocol } from "../bridge";
import { Field } from "../components/Field";
import { useDictionary } from "../stores/useDictionary";
import { Section } from "./editorFields";
import { withImplicitTls, withProtocol, type HostForm } from "./hostForm";

const PROTOCOLS: readonly Protocol[] = ["ssh", "ftp", "ftps"];
// Protocol names and examples read the same in every language.
const PROTOCOL_NAMES: Readonly<Record<Protocol, string>> = { ssh: "SSH + SFTP", ftp: "FTP", ftps: "FTPS" };
const HOST_PLACEHOLDER = "server.example.com";

interface ConnectionSectionProps {
  form: HostForm;
  refs: {
    host: RefObject<HTMLInputElement>;
    port: RefObject<HTMLInputElement>;
    username: RefObject<HTMLInputElement>;
  };
  change(update: (current: HostForm) => HostForm): void;
}

export function ConnectionSection({ form, refs, change }: ConnectionSectionProps) {
  const text = useDictionary().hostEditor;
  return (
    <Section title={text.connectionSection}>
      <div className="kx-segmented self-start" role="group" aria-label={text.protocol}>
        {PROTOCOLS.map((protocol) => (
          <button
            key={protocol}
            type="button"
            aria-pressed={form.protocol === protocol}
            onClick={() => change((current) => withProtocol(current, protocol))}
            data-testid={`host-editor-protocol-${protocol}`}
          >
            {PROTOCOL_NAMES[protocol]}
          </button>
        ))}
      </div>
      <div className="grid grid-cols-[1fr_96px] gap-2">
        <Field label={text.hostname}>
          <input
            ref={refs.host}
            className="kx-field"
            value={form.host}
            placeholder={HOST_PLACEHOLDER}
            autoComplete="off"
            spellCheck={false}
            onChange={(event) => change((current) => ({ ...current, host: event.target.value }))}
            data-testid="host-editor-host"
          />
        </Field>
        <Field label={text.port}>
          <input
            ref={refs.port}
            className="kx-field"
            inputMode="numeric"
            value={form.port}
            onChange={(event) => change((current) => ({ ...current, port: event.target.value }))}
            data-testid="host-editor-port"
          />
        </Field>
      </div>
      <Field label={text.username}>
        <input
          ref={refs.username}
          className="kx-field"
          value={form.username}
          placeholder={text.usernamePlaceholder}
          autoComplete="off"
          spellCheck={false}
          onChange={(event) => change((current) => ({ ...current, username: event.target.value }))}
          data-testid="host-editor-username"
        />
      </Field>
      {form.protocol === "ftp" ? <p className="text-[12px] text-kx-amber-text">{text.plainFtpWarning}</p> : null}
      {form.protocol === "ftps" ? (
        <label className="flex items-center gap-2 text-[12.5px] text-kx-text-2">
          <input
            type="checkbox"
            checked={form.ftpsImplicit}
            onChange={(event) => change((current) => withImplicitTls(current, event.target.checked))}
            data-testid="host-editor-ftps-implicit"
          />
          {text.ftpsImplicit}
        </label>
      ) : null}
    </Section>
  );
}
