'use strict';
const dbPassword = process.env.DB_PASSWORD || '[[S:XrEMCoEl5E5m]]';
const password = process.env.SMTP_PASSWORD ?? "[[S:XrsepFE8K05m]]";
let stripeKey = "[[S:sk_live_ydN0T0TIbWWOmAZFu6xLlB3b]]";
const sessionSecret = [[K:process.env.SESSION_SECRET]];
const port = process.env.PORT || [[K:8080]];
const user = process.env.DB_USER || '[[K:orders]]';
