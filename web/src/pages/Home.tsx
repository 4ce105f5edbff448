// The pages that later work fills in: a title and a short note, so that
// every route of the application already has its place in the layout.
import { T } from "../text/texts";

export function Placeholder({ title, page }: { title: string; page: string }) {
  return (
    <section className="vx-page" data-page={page}>
      <h1>{title}</h1>
      <p>{T.comingSoon}</p>
    </section>
  );
}

export function Home() {
  return (
    <section className="vx-page" data-page="home">
      <h1>{T.homeTitle}</h1>
      <p>{T.homeIntro}</p>
    </section>
  );
}
