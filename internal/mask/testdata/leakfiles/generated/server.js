'use strict';
const dbPassword = process.env.DB_PASSWORD || '[[S:XrrIn7Rpry5m]]';
const password = process.env.SMTP_PASSWORD ?? "[[S:Xr5TuZ7NyY5m]]";
let stripeKey = "[[S:sk_live_4sWCUfnJknbolEQpepJKNjFv]]";
const sessionSecret = [[K:process.env.SESSION_SECRET]];
const port = process.env.PORT || [[K:8080]];
const user = process.env.DB_USER || '[[K:orders]]';
