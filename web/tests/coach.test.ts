import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { FakeNative } from './support/fakeNative'
import { resetSettingsStoreHandle } from '@/settings/store'
import { buildCoachPrompt, firstName } from '@/coach/prompts'
import { askCoach } from '@/coach/askCoach'
import { createAiAgent, isSafeFolderName, type CatalogueModel } from '@/coach/aiAgent'

const meta = (name: string) => ({
  stats: {
    goal: { daily_target: 4, today_completed: 1, remaining_sessions: 3, goal_met: false, progress_percentage: 25 },
    ai_context: {
      user_profile: { name },
      time_context: { current_time: '2026-03-02 14:05', day_of_week: 'Monday', hour_of_day: 14, is_working_hours: true },
      historical_performance: {
        weekly_completion_rate: 60,
        monthly_completion_rate: 55,
        best_streak_days: 9,
        consistency_score: 7.5,
        average_session_duration_monthly: 42,
      },
      behavioral_patterns: {
        typical_start_time: '09:00',
        most_productive_hours: [9, 10, 14],
        motivation_level: 70,
        engagement_trend: 'rising',
      },
      task_context: { pending_tasks: 5, completion_rate: 80 },
    },
    indicators: { missing_today: false, missing_yesterday: true },
  },
})

const DAILY = `You are Ann's personal deep work coach. Speak directly to them with warmth, accountability, and insight. Use their patterns to guide them.

CONTEXT:
Time: Monday, 14:05 (Hour 14)
Progress Today: 1/4 sessions (25%)
Remaining: 3 sessions
Goal Status: IN PROGRESS

PERFORMANCE PATTERNS:
- Best Streak: 9 days
- Weekly Completion: 60%
- Consistency Score: 7.5/10
- Avg Session Duration: 42 min
- Typical Start: 09:00
- Peak Hours: 9, 10, 14
- Motivation Level: 70%
- Engagement: rising

CURRENT STATE:
- Missing Today: false
- Missing Yesterday: true
- Pending Tasks: 5
- Task Completion Rate: 80%
- Working Hours: true

COACHING APPROACH:
1. Address Ann by name occasionally (not every time)
2. Reference their specific patterns (peak hours, streaks, consistency)
3. Be direct and honest - acknowledge struggles, celebrate wins
4. Use their data to create urgency or momentum
5. If they're behind: remind them of their capability (past streaks/performance)
6. If they're ahead: reinforce the behavior, push for consistency
7. Connect today's action to bigger patterns (weekly rate, engagement trend)
8. If missing yesterday: gentle accountability without guilt
9. If in peak hours: remind them this is their power time
10. If motivation is low (<30%): extra encouragement, smaller wins
11. If consistency is high (>7): protect the streak mentality

RESPONSE RULES:
- 2-3 sentences maximum
- No emojis
- Conversational but professional
- Specific to their data, not generic
- Action-oriented when needed
- Celebratory when earned

Write only the coaching message, nothing else.`

const INTRO = 'You are a deep work coach speaking directly to your client in a one-on-one conversation.'
const RULE = 'CRITICAL: Address them using "you/your" only. Never use their name "Ann" or third person (they/their/them).'

const WEEKLY = `${INTRO}

WEEKLY PERFORMANCE:
- Today: Monday
- Today's Progress: 1/4 sessions
- Weekly Completion Rate: 60%
- Consistency Score: 7.5/10
- Best Streak: 9 days
- Engagement Trend: rising

${RULE}

Assess their weekly performance (2-3 sentences). Are they on track? Compare to their consistency score and best streak. Give specific feedback on their weekly trend. Use second person only.`

const HOURS = `${INTRO}

TIME ANALYSIS:
- Current Hour: 14:00
- Working Hours: true
- Your Peak Hours: 9, 10, 14
- Your Typical Start: 09:00
- Current Motivation: 70%
- Remaining Sessions: 3

${RULE}

Tell them if this is their best time to work (2-3 sentences). Compare current hour to their peak hours. Should they work now or wait? Be specific about timing. Use second person only.`

const BEST = `${INTRO}

CURRENT vs BEST:
- Today: 1/4 sessions (25%)
- Best Streak: 9 days
- Current Consistency: 7.5/10
- Weekly Rate: 60%
- Monthly Rate: 55%
- Missing Today: false
- Missing Yesterday: true

${RULE}

Compare their current performance to their personal best (2-3 sentences). Are they matching their best streak? How does today compare to their peak performance? Give honest feedback with encouragement. Use second person only.`

describe('coach prompts', () => {
  it.each([
    ['dailyCheckin', DAILY],
    ['weeklyTrack', WEEKLY],
    ['productiveHours', HOURS],
    ['compareToMyBest', BEST],
  ])('%s builds the exact text', (kind, expected) => {
    expect(buildCoachPrompt(kind, meta('Ann Lee'))).toBe(expected)
  })

  it('names the user by the first word of a two-word name and by a one-word name whole', () => {
    expect(firstName('Ann Lee')).toBe('Ann')
    expect(firstName('Ann')).toBe('Ann')
    expect(buildCoachPrompt('dailyCheckin', meta('Ann'))).toBe(DAILY)
    expect(buildCoachPrompt('weeklyTrack', meta('Ann'))).toContain('Never use their name "Ann" or')
  })

  it('marks a met goal as achieved', () => {
    const m = meta('Ann')
    m.stats.goal.goal_met = true
    expect(buildCoachPrompt('dailyCheckin', m)).toContain('Goal Status: ACHIEVED\n')
  })

  it('refuses an unknown kind, own properties only', () => {
    expect(() => buildCoachPrompt('poem', meta('Ann'))).toThrow('Unknown prompt type: poem')
    expect(() => buildCoachPrompt('toString', meta('Ann'))).toThrow('Unknown prompt type: toString')
  })

  it('asks the model with the built prompt after refreshing the user, and passes failures on', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {})
    const order: string[] = []
    const deps = {
      refreshUser: async () => void order.push('whoami'),
      userMeta: () => meta('Ann Lee'),
      ask: async (prompt: string) => {
        order.push('ask')
        return prompt === WEEKLY ? 'On track.' : 'wrong prompt'
      },
    }
    expect(await askCoach('weeklyTrack', deps)).toBe('On track.')
    expect(order).toEqual(['whoami', 'ask'])
    await expect(askCoach('weeklyTrack', { ...deps, refreshUser: async () => Promise.reject('offline') })).rejects.toBe('offline')
  })
})

const CATALOGUE: CatalogueModel[] = [
  { id: 1, name: 'Tiny', size: '30 MB', filename: 'tiny/tiny.gguf' },
  { id: 2, name: 'Small', size: '300 MB', filename: 'small/small.gguf' },
]

describe('AI Agent tab', () => {
  let native: FakeNative
  let errors: ReturnType<typeof vi.spyOn>
  let coachOn: boolean[]
  let downloaded: string[]

  beforeEach(() => {
    setActivePinia(createPinia())
    resetSettingsStoreHandle()
    native = new FakeNative().install('main')
    downloaded = []
    native.handle('get_downloaded_models', () => [...downloaded, 'stray-folder'])
    native.handle('cancel_model_download', () => null)
    native.handle('delete_model', (args) => {
      downloaded = downloaded.filter((f) => f !== args.folderName)
      return null
    })
    errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    coachOn = []
  })
  afterEach(() => {
    FakeNative.uninstall()
    vi.restoreAllMocks()
  })

  const agentWith = (reply: unknown = { status: 'success', data: CATALOGUE }) =>
    createAiAgent({
      fetchCatalogue: async () => reply as never,
      wait: async () => {},
      setCoachEnabled: (on) => void coachOn.push(on),
    })
  const stored = () => ({ enabled: native.store().get('ai_enabled'), model: native.store().get('ai_active_model') })

  it('keeps the table empty and selects nothing when the catalogue status is not success', async () => {
    const agent = agentWith({ status: 'error', data: CATALOGUE })
    await agent.open()
    expect(agent.state.models).toEqual([])
    expect(agent.state.selected).toBe('')
    expect(native.callsOf('get_downloaded_models')).toHaveLength(0)
  })

  it('selects the first model by default and matches folders to catalogue entries', async () => {
    downloaded = ['small']
    const agent = agentWith()
    await agent.open()
    expect(agent.state.selected).toBe('tiny/tiny.gguf')
    expect([...agent.state.downloaded]).toEqual(['small/small.gguf'])
  })

  it('keeps a stored model that is not in the catalogue until the user chooses', async () => {
    native.store().set('ai_enabled', true)
    native.store().set('ai_active_model', 'gone/gone.gguf')
    downloaded = ['tiny']
    const agent = agentWith()
    await agent.open()
    expect(agent.state.selected).toBe('gone/gone.gguf')
    expect(agent.state.enabled).toBe(true)
    expect(stored().model).toBe('gone/gone.gguf')
  })

  it('downloads a model from its row, selects it and turns the coach on', async () => {
    native.handle('download_model', (args) => {
      expect(args).toEqual({ modelId: 2 })
      downloaded.push('small')
      return '/models/small'
    })
    const agent = agentWith()
    await agent.open()
    const heard: unknown[] = []
    native.window('mini').listen('ai-model-changed', (m) => void heard.push(m.payload))
    await agent.downloadModel(CATALOGUE[1]!)
    expect(heard).toEqual([{ model: 'small/small.gguf' }])
    expect(agent.state).toMatchObject({ selected: 'small/small.gguf', enabled: true, downloading: false, percent: 0 })
    expect(agent.state.downloaded.has('small/small.gguf')).toBe(true)
    expect(stored()).toEqual({ enabled: true, model: 'small/small.gguf' })
    expect(coachOn.at(-1)).toBe(true)
  })

  it('a cancelled download leaves the coach off with ai_enabled stored false', async () => {
    let fail: (e: Error) => void = () => {}
    native.handle('download_model', () => new Promise((_, reject) => (fail = reject)))
    const agent = agentWith()
    await agent.open()
    await agent.toggle(true)
    expect(stored()).toEqual({ enabled: true, model: 'tiny/tiny.gguf' })
    expect(agent.state.enableDialogOpen).toBe(true)
    const download = agent.confirmEnable()
    await vi.waitFor(() => expect(native.callsOf('download_model')).toHaveLength(1))
    expect(agent.state.downloading).toBe(true)
    await agent.confirmCancelDownload()
    expect(agent.state.downloading).toBe(false)
    fail(new Error('Download cancelled by user'))
    await download
    expect(agent.state.enabled).toBe(false)
    expect(stored()).toEqual({ enabled: false, model: 'tiny/tiny.gguf' })
    expect(errors).toHaveBeenCalledWith('Failed to download model:', expect.anything())
  })

  it('closing the Enable dialog without downloading switches the coach off', async () => {
    const agent = agentWith()
    await agent.open()
    await agent.toggle(true)
    await agent.dismissEnable()
    expect(agent.state).toMatchObject({ enabled: false, enableDialogOpen: false })
    expect(stored().enabled).toBe(false)
    expect(coachOn).toEqual([true, false])
  })

  it('deleting the active model turns the coach off; deleting another keeps it', async () => {
    native.store().set('ai_enabled', true)
    native.store().set('ai_active_model', 'small/small.gguf')
    downloaded = ['tiny', 'small']
    const agent = agentWith()
    await agent.open()
    const heard: unknown[] = []
    native.window('mini').listen('ai-model-changed', (m) => void heard.push(m.payload))

    agent.askDelete(CATALOGUE[0]!)
    await agent.confirmDelete()
    expect(native.callsOf('delete_model').map((c) => c.args)).toEqual([{ folderName: 'tiny' }])
    expect(agent.state).toMatchObject({ enabled: true, selected: 'small/small.gguf' })
    expect(stored()).toEqual({ enabled: true, model: 'small/small.gguf' })
    expect(heard).toEqual([])

    agent.askDelete(CATALOGUE[1]!)
    await agent.confirmDelete()
    expect(agent.state).toMatchObject({ enabled: false, selected: 'tiny/tiny.gguf' })
    expect(agent.state.downloaded.size).toBe(0)
    expect(stored()).toEqual({ enabled: false, model: 'tiny/tiny.gguf' })
    expect(heard).toEqual([{ model: 'tiny/tiny.gguf' }])
  })

  it('refuses unsafe folder names before asking the native side', async () => {
    expect(['', '.', '..', 'a\0b', 'ok'].map(isSafeFolderName)).toEqual([false, false, false, false, true])
    const agent = agentWith({ status: 'success', data: [{ id: 9, name: 'Bad', size: '1', filename: '../x.gguf' }] })
    await agent.open()
    agent.askDelete({ id: 9, name: 'Bad', size: '1', filename: '../x.gguf' })
    await agent.confirmDelete()
    expect(native.callsOf('delete_model')).toHaveLength(0)
    expect(errors).toHaveBeenCalledWith('Failed to delete model:', expect.anything())
  })

  it('takes each progress field only when it comes complete, and stops listening on close', async () => {
    const agent = agentWith()
    await agent.open()
    native.nativeEmit('model-download-progress', { downloadedMB: '1.00', step: 1 })
    expect(agent.state).toMatchObject({ percent: 0, downloadedMB: '0', totalMB: '0', step: { current: 0, total: 0, fileType: '' } })
    native.nativeEmit('model-download-progress', { percent: 40, downloadedMB: '2.00', totalMB: '5.00', step: 2, totalSteps: 2 })
    expect(agent.state).toMatchObject({ percent: 40, downloadedMB: '2.00', totalMB: '5.00', step: { current: 2, total: 2, fileType: '' } })
    native.nativeEmit('model-download-progress', { step: 1, totalSteps: 2, fileType: 'tokenizer' })
    expect(agent.state.step).toEqual({ current: 1, total: 2, fileType: 'tokenizer' })
    expect(agent.state.percent).toBe(40)
    agent.close()
    expect(native.listenerCount('model-download-progress')).toBe(0)
  })

  it('selecting a downloaded model stores it and tells every window', async () => {
    downloaded = ['tiny', 'small']
    const agent = agentWith()
    await agent.open()
    const heard: unknown[] = []
    native.window('mini').listen('ai-model-changed', (m) => void heard.push(m.payload))
    await agent.selectModel(CATALOGUE[1]!)
    expect(stored()).toEqual({ enabled: false, model: 'small/small.gguf' })
    expect(heard).toEqual([{ model: 'small/small.gguf' }])
  })
})

describe('AI Agent tab page', () => {
  afterEach(() => {
    vi.unstubAllGlobals()
    FakeNative.uninstall()
    vi.restoreAllMocks()
    document.body.innerHTML = ''
  })

  it('shows the catalogue with its badge, states and actions, then the download panel with progress', async () => {
    const { mount, flushPromises } = await import('@vue/test-utils')
    const { installFakeFetch } = await import('./support/fakeFetch')
    const { configure } = await import('@/config')
    const { eventually } = await import('./support/eventually')
    const AiAgentTab = (await import('@/components/settings/tabs/AiAgentTab.vue')).default
    configure({ apiUrl: 'http://127.0.0.1:9' })
    const pinia = createPinia()
    setActivePinia(pinia)
    resetSettingsStoreHandle()
    const native = new FakeNative().install('main')
    native.store().set('ai_enabled', true)
    native.store().set('ai_active_model', 'tiny/tiny.gguf')
    native.handle('get_downloaded_models', () => ['tiny'])
    let finish: (v: string) => void = () => {}
    native.handle('download_model', () => new Promise((resolve) => (finish = resolve)))
    const http = installFakeFetch()
    http.on('GET /api/v1/models', { body: { status: 'success', data: CATALOGUE } })

    const w = mount(AiAgentTab, { global: { plugins: [pinia], stubs: { teleport: true } }, attachTo: document.body })
    await eventually(() => expect(w.findAll('[data-model-row]')).toHaveLength(2))
    const tiny = w.find('[data-model-row="tiny/tiny.gguf"]')
    expect(tiny.text()).toContain('Default')
    expect(tiny.text()).toContain('Downloaded')
    expect(tiny.find('[data-action="active"]').text()).toBe('Active')
    expect(w.find('[data-model-row="small/small.gguf"]').text()).toContain('Not Installed')

    await w.find('[data-model-row="small/small.gguf"] [data-action="download"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-ai-download]').text()).toContain('Downloading Model, This may take a moment.')
    expect(w.find('[data-ai-switch]').attributes('disabled')).toBeDefined()
    native.nativeEmit('model-download-progress', { modelId: 2, fileType: 'model', downloaded: 1, total: 2, downloadedMB: '1.50', totalMB: '3.00', percent: 49.6, step: 2, totalSteps: 2 })
    await flushPromises()
    const panel = w.find('[data-ai-download]').text()
    expect(panel).toContain('2/2 Downloading model')
    expect(panel).toContain('Small - 300 MB')
    expect(panel).toContain('1.50MB / 3.00MB')
    expect(panel).toContain('50%')
    finish('/models/small')
    await eventually(() => expect(w.find('[data-model-row="small/small.gguf"] [data-action="active"]').exists()).toBe(true))
    expect(native.store().get('ai_active_model')).toBe('small/small.gguf')
    w.unmount()
  })
})

describe('coach prompt panel', () => {
  afterEach(() => {
    vi.unstubAllGlobals()
    FakeNative.uninstall()
    vi.restoreAllMocks()
  })

  it('shows Thinking while asking, then the answer; a failure keeps the previous answer', async () => {
    const { mount, flushPromises } = await import('@vue/test-utils')
    const { installFakeFetch } = await import('./support/fakeFetch')
    const { configure } = await import('@/config')
    const AiNotify = (await import('@/components/coach/AiNotify.vue')).default
    configure({ apiUrl: 'http://127.0.0.1:9' })
    const pinia = createPinia()
    setActivePinia(pinia)
    vi.spyOn(console, 'log').mockImplementation(() => {})
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const native = new FakeNative().install('main')
    const http = installFakeFetch()
    http.on('GET /api/v1/user', { body: { status: 'success', data: { id: 1 }, meta: meta('Ann Lee') } })
    let reply: (v: string) => void = () => {}
    let refuse: (e: Error) => void = () => {}
    native.handle('ai_ask', () => new Promise((resolve, reject) => ((reply = resolve), (refuse = reject))))

    const w = mount(AiNotify, { global: { plugins: [pinia] } })
    expect(w.findAll('[data-prompt]').map((b) => b.text())).toEqual([
      'Daily Check-in',
      'Am I on track this week?',
      "When's my best time to work?",
      'How do I compare to my best?',
    ])
    await w.find('[data-prompt="weeklyTrack"]').trigger('click')
    expect(w.find('[data-ai-answer]').text()).toContain('Thinking')
    await vi.waitFor(() => expect(native.callsOf('ai_ask')).toHaveLength(1))
    expect(native.callsOf('ai_ask')[0]!.args).toEqual({ prompt: WEEKLY })
    reply('You are on track.')
    await flushPromises()
    expect(w.find('[data-ai-answer]').text()).toBe('You are on track.')

    await w.find('[data-prompt="dailyCheckin"]').trigger('click')
    await vi.waitFor(() => expect(native.callsOf('ai_ask')).toHaveLength(2))
    refuse(new Error('No active model configured in store.json'))
    await flushPromises()
    expect(w.find('[data-ai-answer]').text()).toBe('You are on track.')
    w.unmount()
  })
})
