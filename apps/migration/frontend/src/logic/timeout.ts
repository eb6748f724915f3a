// The 15-second limit of a server lookup. The command in the back end is not stopped; its late
// answer simply no longer matters.
export const lookupLimitMs = 15000;
export const lookupTooLong =
  "Server zoeken duurt te lang. Probeer opnieuw of vul de oorspronkelijke server handmatig in.";

export function withLookupLimit<T>(
  work: Promise<T>,
  limitMs: number = lookupLimitMs,
  text: string = lookupTooLong,
): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(text)), limitMs);
    work.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (failure) => {
        clearTimeout(timer);
        reject(failure);
      },
    );
  });
}
