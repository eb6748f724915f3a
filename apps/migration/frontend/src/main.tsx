import { render } from "preact";
import "./styles.css";
import { MigrationApp } from "./ui/MigrationApp";

const root = document.getElementById("root");
if (root) render(<MigrationApp />, root);
