// The fields of the sign-in form, each drawn from the sign-in state and reporting what the user
// did as an event of logic/signin.
import type { Ref } from "preact";
import { endpointKey, hasSmtpField, serverLabels, sourceOptions, workspaceKind } from "../../logic/account";
import type { SignInEvent, SignInForm, SignInScreen } from "../../logic/signin";
import { Spinner } from "../icons";
import type { Ids } from "./Header";

type Send = (event: SignInEvent) => void;

const typed = (e: Event) => (e.currentTarget as HTMLInputElement).value;
const checked = (e: Event) => (e.currentTarget as HTMLInputElement).checked;

export type SignInFieldsProps = {
  ids: Ids;
  destination: boolean;
  form: SignInForm;
  screen: SignInScreen;
  emailRef: Ref<HTMLInputElement>;
  send: Send;
  lookUp: () => void;
};

export function SignInFields({ ids, destination, form, screen, emailRef, send, lookUp }: SignInFieldsProps) {
  const { kind } = form;
  const { resign } = screen;
  return (
    <fieldset class="fields" disabled={screen.submitting}>
      {!destination && !resign && (
        <SourceKindField
          ids={ids}
          value={form.daderized ? "Daderized" : kind}
          choose={(value) => send({ type: "kindChosen", value })}
        />
      )}

      <EmailField
        ids={ids}
        inputRef={emailRef}
        placeholderDomain={destination ? "bedrijf.nl" : "voorbeeld.nl"}
        readOnly={resign}
        value={form.email}
        send={send}
      />

      {screen.showLookup && (
        <LookupField
          ids={ids}
          lookingUp={screen.lookingUp}
          message={form.foundMessage}
          toggle={() => (screen.lookingUp ? send({ type: "lookupStopped" }) : lookUp())}
        />
      )}

      {destination && !resign && (
        <CheckRow
          label="Server handmatig instellen"
          checked={form.manualServer}
          set={(on) => send({ type: "manualServerSet", on })}
        />
      )}

      {kind !== "" && !screen.browserKind && (
        <>
          {screen.showServer && endpointKey(kind) && kind === "ExchangeEws" && (
            <ExchangeServerField ids={ids} value={form.server} send={send} />
          )}
          {screen.showServer && endpointKey(kind) && kind !== "ExchangeEws" && (
            <ServerField
              ids={ids}
              kind={kind}
              value={form.server}
              message={destination || form.daderized ? form.foundMessage : null}
              send={send}
            />
          )}
          {hasSmtpField(kind) && !resign && <SmtpField ids={ids} value={form.smtpHost} send={send} />}
          <CredentialFields ids={ids} form={form} send={send} />
        </>
      )}

      {form.unencrypted !== "notOffered" && (
        <div class="field">
          <CheckRow
            label="Onversleutelde verbinding toestaan"
            checked={form.unencrypted === "allowed"}
            set={(on) => send({ type: "unencryptedAllowed", on })}
          />
          <p class="field-help">Je gebruikersnaam, wachtwoord en mail worden zonder versleuteling verstuurd.</p>
        </div>
      )}
    </fieldset>
  );
}

function SourceKindField({ ids, value, choose }: { ids: Ids; value: string; choose: (value: string) => void }) {
  return (
    <div class="field">
      <label class="field-label" for={ids("source-kind")}>
        Voormalige mailserver
      </label>
      <select
        id={ids("source-kind")}
        required
        value={value}
        onChange={(e) => choose((e.currentTarget as HTMLSelectElement).value)}
      >
        <option value="" disabled>
          Kies het type mailserver
        </option>
        {sourceOptions.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </div>
  );
}

type LookupFieldProps = { ids: Ids; lookingUp: boolean; message: string | null; toggle: () => void };

function LookupField({ ids, lookingUp, message, toggle }: LookupFieldProps) {
  return (
    <div class="field lookup">
      <p class="field-help" id={ids("lookup-help")}>
        Zoeken gebruikt de huidige DNS. Is je domein al verhuisd? Vul hieronder de oorspronkelijke server in.
      </p>
      <button type="button" class="button" aria-describedby={ids("lookup-help")} onClick={toggle}>
        {lookingUp ? "Stop zoeken" : "Serverinstellingen zoeken"}
      </button>
      {lookingUp && (
        <p class="working">
          <Spinner class="spin" />
          <span>Server zoeken… Je kunt ook direct handmatig invullen.</span>
        </p>
      )}
      {message && (
        <p class="field-help" role="status">
          {message}
        </p>
      )}
    </div>
  );
}

type HostFieldProps = { ids: Ids; value: string; send: Send };

type HostInputProps = { id: string; field: "server" | "smtp"; placeholder: string; value: string; send: Send };

function HostInput({ id, field, placeholder, value, send }: HostInputProps) {
  return (
    <input
      id={id}
      type="text"
      required
      autoCapitalize="off"
      spellcheck={false}
      placeholder={placeholder}
      value={value}
      onInput={(e) => send({ type: "serverTyped", field, value: typed(e) })}
    />
  );
}

function ExchangeServerField({ ids, value, send }: HostFieldProps) {
  return (
    <div class="field">
      <label class="field-label" for={ids("server")}>
        Exchange-server
      </label>
      <div class="framed">
        <span class="affix" aria-hidden="true">
          https://
        </span>
        <HostInput id={ids("server")} field="server" placeholder="mail.voorbeeld.nl" value={value} send={send} />
        <span class="affix" aria-hidden="true">
          /EWS/Exchange.asmx
        </span>
      </div>
      <p class="field-help">Vul alleen de hostnaam in. HTTPS en /EWS/Exchange.asmx worden automatisch toegevoegd.</p>
    </div>
  );
}

function serverPlaceholder(kind: string): string {
  if (kind === "CalDav") return "https://agenda.voorbeeld.nl/dav/";
  if (kind === workspaceKind) return "https://mail.voorbeeld.nl/.well-known/jmap";
  return "mail.voorbeeld.nl";
}

function ServerField({ ids, kind, value, message, send }: HostFieldProps & { kind: string; message: string | null }) {
  return (
    <div class="field">
      <label class="field-label" for={ids("server")}>
        {serverLabels[kind]}
      </label>
      <HostInput id={ids("server")} field="server" placeholder={serverPlaceholder(kind)} value={value} send={send} />
      {message && (
        <p class="field-help" role="status">
          {message}
        </p>
      )}
    </div>
  );
}

function SmtpField({ ids, value, send }: HostFieldProps) {
  return (
    <div class="field">
      <label class="field-label" for={ids("smtp")}>
        SMTP-server
      </label>
      <HostInput id={ids("smtp")} field="smtp" placeholder="mail.voorbeeld.nl" value={value} send={send} />
      <p class="field-help">
        Beveiligde verbindingen worden eerst geprobeerd. Poortnummers zijn optioneel. De migratie verstuurt geen e-mails.
      </p>
    </div>
  );
}

type EmailFieldProps = {
  ids: Ids;
  inputRef: Ref<HTMLInputElement>;
  placeholderDomain: string;
  readOnly: boolean;
  value: string;
  send: Send;
};

function EmailField({ ids, inputRef, placeholderDomain, readOnly, value, send }: EmailFieldProps) {
  return (
    <div class="field">
      <label class="field-label" for={ids("email")}>
        E-mailadres
      </label>
      <input
        id={ids("email")}
        ref={inputRef}
        type="email"
        required
        maxLength={320}
        autoComplete="email"
        placeholder={`naam@${placeholderDomain}`}
        readOnly={readOnly}
        value={value}
        onInput={(e) => send({ type: "emailTyped", value: typed(e) })}
      />
    </div>
  );
}

function CheckRow({ label, checked: on, set }: { label: string; checked: boolean; set: (on: boolean) => void }) {
  return (
    <label class="check-row">
      <input type="checkbox" checked={on} onChange={(e) => set(checked(e))} />
      <span>{label}</span>
    </label>
  );
}

function CredentialFields({ ids, form, send }: { ids: Ids; form: SignInForm; send: Send }) {
  return (
    <>
      <div class="field">
        <label class="field-label" for={ids("username")}>
          Gebruikersnaam
        </label>
        <input
          id={ids("username")}
          type="text"
          required
          autoComplete="username"
          autoCapitalize="off"
          spellcheck={false}
          placeholder={form.email}
          value={form.username}
          onInput={(e) => send({ type: "usernameTyped", value: typed(e) })}
        />
      </div>
      <div class="field">
        <label class="field-label" for={ids("password")}>
          Wachtwoord
        </label>
        <input
          id={ids("password")}
          type="password"
          required
          autoComplete="current-password"
          value={form.password}
          aria-describedby={ids("password-help")}
          onInput={(e) => send({ type: "passwordTyped", value: typed(e) })}
        />
        <p class="field-help" id={ids("password-help")}>
          Gebruik een app-specifiek wachtwoord als je provider dat vereist.
        </p>
      </div>
    </>
  );
}
