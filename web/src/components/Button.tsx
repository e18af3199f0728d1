import type { ComponentPropsWithRef } from "react";

export interface ButtonProps extends ComponentPropsWithRef<"button"> {
  variant?: "primary" | "secondary";
  size?: "md" | "sm";
}

export function Button({ variant = "primary", size = "md", type = "button", className, ...rest }: ButtonProps) {
  const classes = ["cv-button", `cv-button--${variant}`, `cv-button--${size}`, className].filter(Boolean).join(" ");
  return <button type={type} className={classes} {...rest} />;
}
