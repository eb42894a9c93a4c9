'use strict';
const dbPassword = process.env.DB_PASSWORD || '[[S:XrsepFE8K05m]]';
const password = process.env.SMTP_PASSWORD ?? "[[S:XrydN0T0TI5m]]";
let stripeKey = "[[S:sk_live_bWWOmAZFu6xLlB3bok3NGzjb]]";
const sessionSecret = [[K:process.env.SESSION_SECRET]];
const port = process.env.PORT || [[K:8080]];
const user = process.env.DB_USER || '[[K:orders]]';
