// The connection guide: method, details, review. It never saves or connects; its last step hands
// what it learned to the host editor.

import { Check, Compass, Network, Terminal, X } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent, type KeyboardEvent, type ReactNode } from "react";
import { Modal } from "../components/Modal";
import { Field } from "../components/Field";
import { useDictionary } from "../stores/useDictionary";
import { checkGuideForm, GUIDE_LIMITS, type GuideError, type GuideForm, type GuideIntent, type GuideResult } from "./connectionTarget";

type Step = "method" | "details" | "review";
const STEPS: Step[] = ["method", "details", "review"];
const INTENTS: GuideIntent[] = ["vps", "gateway", "pasted"];
const COMMAND_EXAMPLE = "ssh -p 22 admin@203.0.113.10";
const EMPTY_FORM: GuideForm = { host: "", port: "22", username: "", jump: "", command: "" };

export interface ConnectionGuideProps {
  onClose(): void;
  onConfigure(result: GuideResult): void;
  onOpenLibrary?(): void;
}

const INTENT_ICONS: Record<GuideIntent, ReactNode> = {
  vps: <Compass size={18} aria-hidden="true" />,
  gateway: <Network size={18} aria-hidden="true" />,
  pasted: <Terminal size={18} aria-hidden="true" />,
};

export default function ConnectionGuide({ onClose, onConfigure, onOpenLibrary }: ConnectionGuideProps) {
  const t = useDictionary();
  const text = t.connectionGuide;
  const [step, setStep] = useState<Step>("method");
  const [intent, setIntent] = useState<GuideIntent>("vps");
  const [form, setForm] = useState<GuideForm>(EMPTY_FORM);
  const [error, setError] = useState<GuideError | null>(null);
  const [result, setResult] = useState<GuideResult | null>(null);
  const stepFocus = useRef<HTMLElement | null>(null);
  const firstStep = useRef(true);

  // The dialog focuses the first step's heading as it opens; later steps move focus themselves.
  useEffect(() => {
    if (firstStep.current) {
      firstStep.current = false;
      return;
    }
    stepFocus.current?.focus();
  }, [step]);

  const focusRef = (element: HTMLElement | null) => {
    stepFocus.current = element;
  };
  const edit = (change: Partial<GuideForm>) => {
    setForm((current) => ({ ...current, ...change }));
    setError(null);
  };
  const chooseIntent = (next: GuideIntent) => {
    setIntent(next);
    setError(null);
    setStep("details");
  };
  const review = (event?: FormEvent | KeyboardEvent) => {
    event?.preventDefault();
    const checked = checkGuideForm(intent, form);
    if (typeof checked === "string") {
      setError(checked);
      return;
    }
    setResult(checked);
    setStep("review");
  };
  const back = () => {
    setError(null);
    setStep(step === "review" ? "details" : "method");
  };

  const current = STEPS.indexOf(step);
  return (
    <Modal
      title={text.title}
      onClose={onClose}
      initialFocus={stepFocus}
      className="relative w-full max-w-[560px]"
      testId="connection-guide"
    >
      <button type="button" className="kx-icon-btn absolute right-3 top-3" aria-label={text.close} onClick={onClose} data-testid="guide-close">
        <X size={14} aria-hidden="true" />
      </button>
      <ol aria-label={text.stepsLabel} className="flex gap-4 px-5 pt-3 text-[12px]" data-testid="guide-steps">
        {STEPS.map((name, index) => (
          <li
            key={name}
            aria-current={index === current ? "step" : undefined}
            className={`flex items-center gap-1.5 ${index === current ? "font-semibold text-kx-text-1" : "text-kx-text-3"}`}
          >
            <span className="flex h-5 w-5 items-center justify-center rounded-full border border-kx-border-subtle text-[11px]">
              {index < current ? <Check size={12} aria-hidden="true" /> : index + 1}
            </span>
            {text.steps[name]}
          </li>
        ))}
      </ol>

      <div className="flex flex-col gap-3 px-5 pb-4 pt-4">
        {step === "method" ? (
          <>
            <h3 className="text-[13px] font-medium" tabIndex={-1} ref={focusRef}>
              {text.chooseMethod}
            </h3>
            <div className="flex flex-col gap-2">
              {INTENTS.map((name) => (
                <button
                  key={name}
                  type="button"
                  className="kx-card flex items-start gap-3 p-3 text-left hover:bg-kx-hover"
                  onClick={() => chooseIntent(name)}
                  data-testid={`guide-intent-${name}`}
                >
                  <span className="mt-0.5 text-kx-text-2">{INTENT_ICONS[name]}</span>
                  <span className="flex flex-col gap-0.5">
                    <span className="text-[13px] font-medium text-kx-text-1">{text[name]}</span>
                    <span className="text-[12px] text-kx-text-2">{text[`${name}Caption`]}</span>
                  </span>
                </button>
              ))}
            </div>
          </>
        ) : null}

        {step === "details" ? (
          <form
            className="flex flex-col gap-3"
            onSubmit={review}
            onKeyDown={(event) => {
              if (event.key === "Enter" && !event.shiftKey) review(event);
            }}
            noValidate
            data-testid="guide-details"
          >
            <h3 className="text-[13px] font-medium">{text[intent]}</h3>
            <p className="text-[12px] text-kx-text-2">{text[`${intent}Help`]}</p>
            {intent === "pasted" ? (
              <Field label={text.command}>
                <textarea
                  ref={focusRef}
                  className="kx-field font-mono"
                  rows={3}
                  maxLength={GUIDE_LIMITS.command}
                  spellCheck={false}
                  placeholder={COMMAND_EXAMPLE}
                  value={form.command}
                  onChange={(event) => edit({ command: event.target.value })}
                  data-testid="guide-command"
                />
              </Field>
            ) : (
              <>
                <div className="grid grid-cols-[1fr_96px] gap-3">
                  <GuideInput field="host" label={text.host} placeholder={text.hostPlaceholder} form={form} onEdit={edit} inputRef={focusRef} />
                  <GuideInput field="port" label={text.port} form={form} onEdit={edit} />
                </div>
                <GuideInput field="username" label={text.username} placeholder={text.usernamePlaceholder} form={form} onEdit={edit} />
                {intent === "gateway" ? (
                  <GuideInput field="jump" label={text.jump} placeholder={text.jumpPlaceholder} form={form} onEdit={edit} />
                ) : null}
              </>
            )}
            {error ? (
              <p role="alert" className="kx-alert" data-testid="guide-error">
                {text[error]}
              </p>
            ) : null}
          </form>
        ) : null}

        {step === "review" && result ? (
          <>
            <h3 className="text-[13px] font-medium" tabIndex={-1} ref={focusRef}>
              {text.review}
            </h3>
            <dl className="grid grid-cols-[auto_1fr] gap-x-4 gap-y-1.5 text-[12.5px]" data-testid="guide-review">
              <dt className="text-kx-text-3">{text.host}</dt>
              <dd className="break-all">{result.host}</dd>
              <dt className="text-kx-text-3">{text.port}</dt>
              <dd>{result.port}</dd>
              <dt className="text-kx-text-3">{text.username}</dt>
              <dd className="break-all">{result.username ?? text.usernameReview}</dd>
              {result.proxyJump ? (
                <>
                  <dt className="text-kx-text-3">{text.reviewJump}</dt>
                  <dd className="break-all">{result.proxyJump}</dd>
                </>
              ) : null}
            </dl>
            <p className="text-[12px] text-kx-text-2">{text.reviewHelp}</p>
          </>
        ) : null}
      </div>

      {step !== "method" || onOpenLibrary ? (
        <div className="kx-dialog-footer">
          {step === "method" ? (
            onOpenLibrary ? (
              <button type="button" className="kx-btn" onClick={onOpenLibrary} data-testid="guide-workspaces">
                {text.workspaces}
              </button>
            ) : null
          ) : (
            <button type="button" className="kx-btn" onClick={back} data-testid="guide-back">
              {text.back}
            </button>
          )}
          {step === "details" ? (
            <button type="button" className="kx-btn kx-btn-primary" onClick={() => review()} data-testid="guide-review-action">
              {text.reviewAction}
            </button>
          ) : null}
          {step === "review" && result ? (
            <button type="button" className="kx-btn kx-btn-primary" onClick={() => onConfigure(result)} data-testid="guide-continue">
              {text.continue}
            </button>
          ) : null}
        </div>
      ) : null}
    </Modal>
  );
}

interface GuideInputProps {
  field: "host" | "port" | "username" | "jump";
  label: string;
  placeholder?: string;
  form: GuideForm;
  onEdit(change: Partial<GuideForm>): void;
  inputRef?: (element: HTMLInputElement | null) => void;
}

function GuideInput({ field, label, placeholder, form, onEdit, inputRef }: GuideInputProps) {
  return (
    <Field label={label}>
      <input
        ref={inputRef}
        className="kx-field"
        inputMode={field === "port" ? "numeric" : undefined}
        maxLength={GUIDE_LIMITS[field]}
        spellCheck={false}
        placeholder={placeholder}
        value={form[field]}
        onChange={(event) => onEdit({ [field]: event.target.value })}
        data-testid={`guide-${field}`}
      />
    </Field>
  );
}
