import type { InputHTMLAttributes } from "react";

export interface TextInputProps extends InputHTMLAttributes<HTMLInputElement> {
  variant?: "default" | "compact";
}

export function TextInput({ variant = "default", className, ...rest }: TextInputProps) {
  const classes = ["cv-input", `cv-input--${variant}`, className].filter(Boolean).join(" ");
  return <input className={classes} {...rest} />;
}
