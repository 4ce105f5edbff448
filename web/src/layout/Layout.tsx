// The frame shared by every page: the product title, the navigation between
// the top-level routes with the update indicator, the start's notice when it
// has one, the page itself below them (a short note while a page that loads on demand arrives), and the
// cover shown while an update installs at close.
import { Suspense } from "react";
import { NavLink, Outlet } from "react-router";
import { T } from "../text/texts";
import { ClosingCover } from "../update/ClosingCover";
import { UpdateIndicator } from "../update/UpdateIndicator";
import { StartNotice } from "./StartNotice";

const NAV: { to: string; label: string; end?: boolean }[] = [
  { to: "/", label: T.navHome, end: true },
  { to: "/studio", label: T.navStudio },
  { to: "/flow", label: T.navFlow },
  { to: "/library", label: T.navLibrary },
  { to: "/settings", label: T.navSettings },
  { to: "/account", label: T.navAccount },
];

export function Layout() {
  return (
    <div className="vx-app">
      <header className="vx-header">
        <span className="vx-brand">{T.productName}</span>
        <nav className="vx-nav">
          {NAV.map((n) => (
            <NavLink key={n.to} to={n.to} end={n.end}>
              {n.label}
            </NavLink>
          ))}
        </nav>
        <UpdateIndicator />
      </header>
      <main className="vx-main">
        <StartNotice />
        <Suspense fallback={<p className="vx-note" data-field="page-loading">{T.pageLoading}</p>}>
          <Outlet />
        </Suspense>
      </main>
      <ClosingCover />
    </div>
  );
}
